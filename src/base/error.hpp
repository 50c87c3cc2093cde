#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace fennimo {

// The one error value of the back end: a file-system or database failure, carried as the text
// that the log records and replies insert, with the code it came from kept beside it. Callers
// decide what a failure means; nothing throws.
struct Error {
  std::string message;
  // The database library's extended result code when a database call failed; 0 otherwise.
  int database_code = 0;
  // The errno value when a system call failed; 0 otherwise.
  int system_code = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// A failed system call: the system's text for the errno value, and the value.
Error os_error(int error_number);
Error os_error(const std::error_code& code);

// "{text} (os error {code})", the form in which a file-system failure reaches the user and the
// log records when its code is shown.
std::string os_error_text(const Error& error);
inline std::string os_error_text(const std::error_code& code) {
  return os_error_text(os_error(code));
}

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(const std::error_code& code) {
  return std::unexpected(os_error(code));
}

// The failure of the calling thread's errno, for the POSIX calls that report through it.
std::unexpected<Error> fail_errno();
std::unexpected<Error> fail_errno(int error_number);

// As fail(code) and fail_errno(), the text preceded by what failed: "{subject}: {text}".
std::unexpected<Error> fail_at(std::string_view subject, const std::error_code& code);
std::unexpected<Error> fail_errno_at(std::string_view subject);

// A failure whose text carries its code, in the form of os_error_text.
std::unexpected<Error> fail_os(const std::error_code& code);

}  // namespace fennimo
