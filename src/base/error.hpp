#pragma once

#include <cerrno>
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

// An error's text is the system's or the program's own; a failed system call keeps its code
// beside it in `system_code`. A record or a reply that shows the code writes it where it shows
// the failure, with os_error_text. (The one failure whose own text holds the code is a failed
// bind: its whole text is one template the start logs and answers as it stands.)

// A failed system call (by default the one that just set errno): the system's text for the code,
// after what failed when `subject` names it ("{subject}: {text}"), and the code kept in
// `system_code`.
Error os_error(int error_number = errno, std::string_view subject = {});
Error os_error(const std::error_code& code, std::string_view subject = {});

// "{text} (os error {code})": a system failure as the records and replies that show its code
// write it. An error that did not come from a system call shows its text alone.
std::string os_error_text(const std::error_code& code);
std::string os_error_text(const Error& error);

// A failure in the program's own words.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// A failure made elsewhere (os_error, a database error), passed on as it is.
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

// A failed system call met as a code (os_error).
inline std::unexpected<Error> fail(const std::error_code& code) {
  return fail(os_error(code));
}

}  // namespace fennimo
