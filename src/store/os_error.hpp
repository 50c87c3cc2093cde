#pragma once

// File-system failures carry the system's message followed by its code, the form the user
// sees in the start error and the log records quote.

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "base/error.hpp"

namespace fennimo::store {

inline std::string os_error_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

inline std::unexpected<Error> fail_os(const std::error_code& code) {
  return std::unexpected(Error{os_error_text(code)});
}

}  // namespace fennimo::store
