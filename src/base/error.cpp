/*
 * Builds `Error` values from system error codes and renders them with their code for logs and
 * replies; both `os_error` overloads funnel into the `std::error_code` one.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace fennimo {

Error os_error(int error_number, std::string_view subject) {
  // Interprets the number as a POSIX errno value through the generic category.
  return os_error(std::error_code(error_number, std::generic_category()), subject);
}

Error os_error(const std::error_code& code, std::string_view subject) {
  Error error{.message = code.message(), .system_code = code.value()};
  // An empty subject leaves the system's text alone, without a leading ": ".
  if (!subject.empty()) error.message = fmt::format("{}: {}", subject, error.message);
  return error;
}

std::string os_error_text(const std::error_code& code) {
  return os_error_text(os_error(code));
}

std::string os_error_text(const Error& error) {
  // A zero code marks an error from the program or database, shown as its text alone.
  if (error.system_code == 0) return error.message;
  return fmt::format("{} (os error {})", error.message, error.system_code);
}

}  // namespace fennimo
