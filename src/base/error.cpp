#include "base/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace fennimo {

Error os_error(int error_number) {
  return os_error(std::error_code(error_number, std::generic_category()));
}

Error os_error(const std::error_code& code) {
  return Error{.message = code.message(), .system_code = code.value()};
}

std::string os_error_text(const Error& error) {
  return fmt::format("{} (os error {})", error.message, error.system_code);
}

std::unexpected<Error> fail_errno() {
  return fail_errno(errno);
}

std::unexpected<Error> fail_errno(int error_number) {
  return std::unexpected(os_error(error_number));
}

std::unexpected<Error> fail_at(std::string_view subject, const std::error_code& code) {
  Error error = os_error(code);
  error.message = fmt::format("{}: {}", subject, error.message);
  return std::unexpected(std::move(error));
}

std::unexpected<Error> fail_errno_at(std::string_view subject) {
  return fail_at(subject, std::error_code(errno, std::generic_category()));
}

std::unexpected<Error> fail_os(const std::error_code& code) {
  Error error = os_error(code);
  error.message = os_error_text(error);
  return std::unexpected(std::move(error));
}

}  // namespace fennimo
