#pragma once

// How much address space the process may still map. Where it runs under a limit (RLIMIT_AS, as
// a container or a `ulimit -v` sets), a failed allocation deep inside the I/O library cannot be
// caught; the server keeps a reserve free instead and turns work away before it would need it.

#include <cstddef>
#include <optional>

namespace fennimo::platform {

// The bytes the process may still map under its address-space limit; none when it has no limit
// or its size cannot be read.
std::optional<std::size_t> address_space_left() noexcept;

// What the small allocations of the connections already served (handlers, coroutine frames,
// SQLite's caches) may still need: work that would leave less than this free is not begun.
inline constexpr std::size_t address_space_reserve = std::size_t{32} * 1024 * 1024;

// True unless the process is under a limit that `bytes` more would bring within the reserve.
inline bool address_space_allows(std::size_t bytes) noexcept {
  const auto left = address_space_left();
  return !left || *left >= bytes + address_space_reserve;
}

}  // namespace fennimo::platform
