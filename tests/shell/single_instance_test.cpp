/*
 * Tests claim_instance, which either takes the lock and opens a listening socket as the primary
 * instance, or sends its launch arguments and folder to the primary over that socket.
 * receive_launch reads one launch from the listener. Paths come from instance_paths_in for a given
 * folder, or from instance_paths using the environment. One test reruns this test binary as a
 * second process to check the handed-over launch and its exit code.
 */
#include "shell/single_instance.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace fennimo::shell {
namespace {

using testing::TempDir;

constexpr const char* child_folder_variable = "FENNIMO_TEST_INSTANCE_FOLDER";

// Polls the descriptor once for input; it returns true only if the descriptor turns readable
// within timeout_ms, and false on timeout or error.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(SingleInstance, FirstLaunchHoldsTheLockAndListens) {
  TempDir dir;
  const auto paths = instance_paths_in(dir.path(), "com.fennimo.desktop");
  auto claim = claim_instance(paths, Launch{{"a"}, "/"});
  ASSERT_TRUE(claim) << claim.error().message;
  auto* primary = std::get_if<PrimaryInstance>(&*claim);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(primary->lock);
  EXPECT_TRUE(primary->listener);
  // The socket is named after the id, with .sock, in the given folder.
  EXPECT_TRUE(std::filesystem::exists(dir / "com.fennimo.desktop.sock"));
}

TEST(SingleInstance, LaterLaunchHandsItsFolderAndArgumentsOver) {
  TempDir dir;
  const auto paths = instance_paths_in(dir.path(), "id");
  auto first = claim_instance(paths, Launch{{"first"}, "/"});
  ASSERT_TRUE(first);
  const int listener = std::get<PrimaryInstance>(*first).listener.get();

  auto second = claim_instance(paths, Launch{{"prog", "--x", "数据"}, "/home/u"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));

  // The second claim has already sent its launch, so the listener must turn readable within two
  // seconds.
  ASSERT_TRUE(readable(listener, 2000));
  const auto launch = receive_launch(listener);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args, (std::vector<std::string>{"prog", "--x", "数据"}));
  EXPECT_EQ(launch->cwd, "/home/u");
}

TEST(SingleInstance, TakenLockWithoutListenerRunsOnItsOwn) {
  TempDir dir;
  const auto paths = instance_paths_in(dir.path(), "id");
  auto first = claim_instance(paths, Launch{});
  ASSERT_TRUE(first);
  // The first claim still holds the lock, but with its socket gone there is no one to hand over
  // to, so the later launch runs alone with neither lock nor listener.
  std::filesystem::remove(paths.socket);

  auto second = claim_instance(paths, Launch{});
  ASSERT_TRUE(second);
  auto* primary = std::get_if<PrimaryInstance>(&*second);
  ASSERT_NE(primary, nullptr);
  EXPECT_FALSE(primary->lock);
  EXPECT_FALSE(primary->listener);
}

TEST(SingleInstance, ALeftoverSocketOfAGoneInstanceIsReplaced) {
  TempDir dir;
  const auto paths = instance_paths_in(dir.path(), "id");
  {
    auto gone = claim_instance(paths, Launch{});
    ASSERT_TRUE(gone);
  }  // lock released, socket file left behind
  ASSERT_TRUE(std::filesystem::exists(paths.socket));
  // The socket file outlived its instance, but the lock is free, so the next claim replaces the
  // file and listens again.
  auto next = claim_instance(paths, Launch{});
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::get<PrimaryInstance>(*next).listener);
}

TEST(SingleInstance, IgnoresAMalformedMessage) {
  TempDir dir;
  const auto paths = instance_paths_in(dir.path(), "id");
  auto first = claim_instance(paths, Launch{});
  ASSERT_TRUE(first);
  platform::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  paths.socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Sends ten bytes whose args is a number rather than a list; closing the peer right after lets
  // the reader see the end of the message.
  ASSERT_EQ(::write(peer.get(), "{\"args\":5}", 10), 10);
  peer.reset();
  const int listener = std::get<PrimaryInstance>(*first).listener.get();
  ASSERT_TRUE(readable(listener, 2000));
  EXPECT_FALSE(receive_launch(listener));
}

// The second process of the next test: claims the instance the parent holds and ends with 0
// once it has handed over, as the program does.
TEST(SingleInstanceChild, HandsOverAndEnds) {
  const char* folder = std::getenv(child_folder_variable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of LaterProcessEndsWithCodeZero";
  auto claim = claim_instance(instance_paths_in(folder, "id"), current_launch());
  // _Exit ends the process at once and skips test teardown, so the exit code is 0 only when the
  // claim handed over, and 3 otherwise.
  std::_Exit(claim && std::holds_alternative<HandedOver>(*claim) ? 0 : 3);
}

TEST(SingleInstance, LaterProcessEndsWithCodeZero) {
  TempDir dir;
  const auto paths = instance_paths_in(dir.path(), "id");
  auto first = claim_instance(paths, Launch{});
  ASSERT_TRUE(first);
  const int listener = std::get<PrimaryInstance>(*first).listener.get();

  // The child finds the folder through this variable, appended to a copy of the parent's
  // environment.
  const std::string variable = std::string(child_folder_variable) + "=" + dir.path().string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=SingleInstanceChild.HandsOverAndEnds";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child starts in the temp folder, so the cwd it hands over can be checked.
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Checks without blocking every 20 ms for up to 20 seconds; a child still running after that is
  // killed and reaped before the test fails.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the later process did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(readable(listener, 2000));
  const auto launch = receive_launch(listener);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->cwd, dir.path().string());
  ASSERT_EQ(launch->args.size(), 2u);
  // The child's arguments are its own argv: the binary path and the filter.
  EXPECT_EQ(launch->args[1], filter);
}

TEST(SingleInstance, PathsLiveInTheRuntimeFolderElseTheTempFolder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(instance_paths("com.fennimo.desktop").socket, "/run/user/7/com.fennimo.desktop.sock");
  EXPECT_EQ(instance_paths("com.fennimo.desktop").lock, "/run/user/7/com.fennimo.desktop.lock");
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR, the file name carries the user id, as id-uid.sock.
  EXPECT_EQ(instance_paths("com.fennimo.desktop").socket.filename(),
            "com.fennimo.desktop-" + std::to_string(getuid()) + ".sock");
}

}  // namespace
}  // namespace fennimo::shell
