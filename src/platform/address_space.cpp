#include "platform/address_space.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>

#include "platform/unique_fd.hpp"

namespace fennimo::platform {

std::optional<std::size_t> address_space_left() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The first field of statm is the size of every mapping in pages, what the limit counts.
  const UniqueFd statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!statm) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(statm.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  std::size_t pages = 0;
  if (std::from_chars(text, text + n, pages).ec != std::errc()) return std::nullopt;
  const std::size_t mapped = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return mapped >= limit.rlim_cur ? 0 : static_cast<std::size_t>(limit.rlim_cur) - mapped;
}

}  // namespace fennimo::platform
