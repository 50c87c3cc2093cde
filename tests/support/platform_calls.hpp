#pragma once

// The system's platform calls with the volume question answered by the test.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/calls.hpp"

namespace fennimo::testing {

// Every call the system's, except that every folder lies on a volume of file system `name`
// (none: a volume that cannot be queried).
inline platform::Calls on_volume(std::optional<std::string> name) {
  platform::Calls calls = platform::system_calls();
  calls.volume_fs_name = [name = std::move(name)](const std::filesystem::path&) { return name; };
  return calls;
}

}  // namespace fennimo::testing
