/*
 * Runs a test body in a forked child that, when started as root, first gives a folder tree to user
 * and group 65534 and takes on that identity. The child's exit code reports the outcome (1 for a
 * failed expectation, 2 when the switch failed, 3 for an exception), and the parent turns anything
 * but a normal exit with 0 into a failed assertion.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace fennimo::testing {
namespace {

// The conventional "nobody"; it needs no entry in the user database.
constexpr uid_t unprivileged_id = 65534;

bool become_unprivileged(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return true;
  std::error_code ec;
  if (::lchown(folder.c_str(), unprivileged_id, unprivileged_id) != 0) return false;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec))
    if (::lchown(it->path().c_str(), unprivileged_id, unprivileged_id) != 0) return false;
  // The supplementary groups and the group must change before the user, because after setuid the
  // process can no longer change them; the last check confirms the effective user is no longer
  // root.
  return !ec && ::setgroups(0, nullptr) == 0 && ::setgid(unprivileged_id) == 0 &&
         ::setuid(unprivileged_id) == 0 && ::geteuid() != 0;
}

}  // namespace

::testing::AssertionResult in_unprivileged_child(const std::filesystem::path& folder,
                                                 const std::function<void()>& body) {
  // Flushing before fork keeps buffered output from being written by both processes.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == -1) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    if (!become_unprivileged(folder)) {
      std::fputs("cannot become an unprivileged user\n", stderr);
      ::_exit(2);
    }
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception in the unprivileged child: %s\n", e.what());
      ::_exit(3);
    }
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "wait failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the unprivileged child ended with status " << status;
}

}  // namespace fennimo::testing
