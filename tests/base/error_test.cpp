/*
 * Checks that failures built from a system code keep that code beside the system's message,
 * optionally prefixed with a path, while failures written as plain text carry code 0.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace fennimo {
namespace {

TEST(SystemFailure, KeepsTheCodeBesideTheSystemsText) {
  const Error error = os_error(ENOTDIR);
  EXPECT_EQ(error.message, "Not a directory");
  EXPECT_EQ(error.system_code, ENOTDIR);
  EXPECT_EQ(error.database_code, 0);
  // os_error_text appends the stored code in brackets after the message.
  EXPECT_EQ(os_error_text(error), "Not a directory (os error 20)");
  EXPECT_EQ(os_error_text(std::error_code(ENOTDIR, std::generic_category())),
            "Not a directory (os error 20)");
  // A failure in the program's own words shows no code.
  EXPECT_EQ(os_error_text(fail("database is locked").error()), "database is locked");
}

TEST(SystemFailure, IsWrittenInTheFormEachCallerShows) {
  const std::error_code denied(EACCES, std::generic_category());
  struct Case {
    Error error;
    const char* message;
  };
  // Set before the array is built, so that the last case and os_error() with no argument both read
  // this value.
  errno = ENOENT;
  const Case cases[] = {
      {fail(denied).error(), "Permission denied"},
      {fail(os_error()).error(), "No such file or directory"},
      {os_error(denied, "/logs"), "/logs: Permission denied"},
      {os_error(errno, "/logs/fennimo.log"), "/logs/fennimo.log: No such file or directory"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.message, message);
    // Only the plain-text failure checked below may have a zero code.
    EXPECT_NE(error.system_code, 0) << message;
  }
  EXPECT_EQ(fail("database is locked").error().system_code, 0);
}

}  // namespace
}  // namespace fennimo
