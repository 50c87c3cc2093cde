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

// An error's text is complete where the error is made, and a log record or a reply inserts it
// as it stands, never adding the code. Whether a system failure's text shows its code is decided
// where it is made: `fail_os` writes it in, for the failures that reach the user and the records
// that show it; every other system failure keeps the system's text alone, with the code beside
// it. A failure met as a code and written out on the spot takes os_error_text there; a record
// whose template has a field of its own for the code fills that from `system_code`.

// A failed system call (by default the one that just set errno): the system's text for the code,
// after what failed when `subject` names it ("{subject}: {text}"), and the code kept in
// `system_code`. The text shows no code.
Error os_error(int error_number = errno, std::string_view subject = {});
Error os_error(const std::error_code& code, std::string_view subject = {});

// "{text} (os error {code})": the form in which a system failure shows its code.
std::string os_error_text(const std::error_code& code);

// A failure in the program's own words.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// A failure made elsewhere (os_error, a database error), passed on as it is.
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

// A failed system call met as a code: the system's text alone, the code beside it (os_error).
inline std::unexpected<Error> fail(const std::error_code& code) {
  return fail(os_error(code));
}

// A failed system call whose text shows its code, in the form of os_error_text; the code is kept
// in `system_code` as well.
std::unexpected<Error> fail_os(const std::error_code& code);
std::unexpected<Error> fail_os(int error_number = errno);

}  // namespace fennimo
