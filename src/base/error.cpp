#include "base/error.hpp"

#include <fmt/format.h>

namespace fennimo {

Error os_error(int error_number, std::string_view subject) {
  return os_error(std::error_code(error_number, std::generic_category()), subject);
}

Error os_error(const std::error_code& code, std::string_view subject) {
  Error error{.message = code.message(), .system_code = code.value()};
  if (!subject.empty()) error.message = fmt::format("{}: {}", subject, error.message);
  return error;
}

std::string os_error_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::unexpected<Error> fail_os(const std::error_code& code) {
  return std::unexpected(Error{.message = os_error_text(code), .system_code = code.value()});
}

std::unexpected<Error> fail_os(int error_number) {
  return fail_os(std::error_code(error_number, std::generic_category()));
}

}  // namespace fennimo
