// The program itself, started as a process: how it ends when it cannot start.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fennimo::app {
namespace {

// code stays -1 when the program could not be spawned, ran past the deadline or did not exit
// normally.
struct Ended {
  int code = -1;
  std::string stderr_text;
};

// Runs the program without a display in `env`, its standard error captured to a file.
Ended run_program(const std::vector<std::string>& env, const testing::TempDir& dir) {
  const std::string err_path = (dir / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is discarded; only standard error is kept for the checks.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The child's environment holds only env, null-terminated as posix_spawn requires, so no
  // variable of this process, a display's included, reaches it.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string program = FENNIMO_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t child = 0;
  Ended ended;
  // If the spawn fails, the result keeps code -1 and empty text.
  if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) return ended;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polled every 20 ms rather than waited on, so that a hung program is killed after 30 seconds
  // and reaped before returning.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A death by signal leaves code -1.
  if (WIFEXITED(status)) ended.code = WEXITSTATUS(status);
  ended.stderr_text = testing::read_file(err_path);
  return ended;
}

TEST(Program, EndsWithCode101WhenTheLogFileCannotBeOpened) {
  testing::TempDir dir;
  // With the data home a file, the log folder under it cannot be created.
  testing::write_file(dir / "not-a-folder", "x");  // the data home is a file
  std::filesystem::create_directories(dir / "run");
  const Ended ended =
      run_program({"XDG_DATA_HOME=" + (dir / "not-a-folder").string(),
                   "XDG_RUNTIME_DIR=" + (dir / "run").string(), "HOME=" + dir.path().string()},
                  dir);
  EXPECT_EQ(ended.code, 101);
  EXPECT_TRUE(ended.stderr_text.starts_with("error while running the application: "))
      << ended.stderr_text;
  // The message is one finished line.
  EXPECT_TRUE(ended.stderr_text.ends_with("\n"));
}

TEST(Program, EndsWithCode101WithoutADisplay) {
  testing::TempDir dir;
  // Only the runtime folder exists; the data folder and log file below it are created by the
  // program before it fails for want of a display.
  std::filesystem::create_directories(dir / "run");
  const Ended ended =
      run_program({"XDG_DATA_HOME=" + (dir / "data").string(),
                   "XDG_RUNTIME_DIR=" + (dir / "run").string(), "HOME=" + dir.path().string()},
                  dir);
  EXPECT_EQ(ended.code, 101);
  EXPECT_TRUE(ended.stderr_text.starts_with("error while running the application: "))
      << ended.stderr_text;
  // The log service had started: the folder and the file exist.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/com.fennimo.desktop/logs/fennimo.log"));
}

}  // namespace
}  // namespace fennimo::app
