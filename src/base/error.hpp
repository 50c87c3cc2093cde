#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace fennimo {

// The one error value of the back end: a file-system or database failure, carried as the text
// that the log records and replies insert. Callers decide what a failure means; nothing throws.
struct Error {
  std::string message;
  // The database library's extended result code when a database call failed; 0 otherwise.
  int database_code = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail(const std::error_code& code) {
  return std::unexpected(Error{code.message()});
}

// The text of the calling thread's errno, for the POSIX calls that report through it.
std::unexpected<Error> fail_errno();
std::unexpected<Error> fail_errno(int error_number);

}  // namespace fennimo
