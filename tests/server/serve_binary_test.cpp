// build/fennimo-serve as a real process: prepares its folder, serves, stops on a signal.

#include <signal.h>

#include <regex>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::testing {
namespace {

TEST(ServeBinary, PreparesServesAndStopsOnSigterm) {
  TempDir dir;
  ServeProcess serve(dir.path());
  // Once ready, the binary has created origin, compressed, staging and uploads.db in its folder.
  ASSERT_TRUE(serve.ready()) << serve.output();
  for (const char* sub : {"origin", "compressed", "staging", "uploads.db"})
    EXPECT_TRUE(std::filesystem::exists(dir / sub)) << sub;

  const auto ping = run_curl({"-s", "http://127.0.0.1:" + std::to_string(serve.port()) + "/ping"});
  EXPECT_EQ(ping.output, R"({"code":1,"message":"Successfully"})");
  // SIGTERM must end the process with exit status 0.
  EXPECT_EQ(serve.stop(SIGTERM), 0);

  // One line names the port it picked; every other line is in the system's format:
  // [date][time][LEVEL][target] message.
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[(INFO|WARN|ERROR|DEBUG)\]\[fennimo_lib(::\w+)?\] .*)");
  // The port announcement is the one line outside the log format. It is counted apart and must
  // appear exactly once.
  const std::string announcement = "listening on 127.0.0.1:" + std::to_string(serve.port());
  std::istringstream lines(serve.output());
  std::size_t count = 0;
  std::size_t announcements = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l == announcement) {
      ++announcements;
      continue;
    }
    ++count;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_EQ(announcements, 1u);
  // At least one formatted log line is required, so an empty output cannot pass.
  EXPECT_GT(count, 0u);
}

TEST(ServeBinary, AHeldPortEndsItWithTheBindRecord) {
  TempDir dir;
  ServeProcess first(dir.path());
  ASSERT_TRUE(first.ready());
  TempDir other;
  // The second instance is started on the port the first still holds, so it must fail to bind and
  // report the system's error text.
  ServeProcess second(other.path(), first.port());
  EXPECT_FALSE(second.ready());
  EXPECT_NE(second.output().find(
                "[ERROR][fennimo_lib] 无法绑定 127.0.0.1:" + std::to_string(first.port()) +
                "（端口可能被占用）: Address already in use"),
            std::string::npos)
      << second.output();
}

TEST(ServeBinary, AFolderThatCannotBePreparedEndsItWithTheStartFailureRecord) {
  TempDir dir;
  // A regular file stands where a directory is needed, so creating file/backup fails with "Not a
  // directory".
  write_file(dir / "file", "a file where the backup folder's parent belongs");
  // A free port is passed so that only the folder can make the start fail.
  ServeProcess serve(dir / "file/backup", free_loopback_port());
  EXPECT_FALSE(serve.ready());
  EXPECT_NE(serve.output().find("[ERROR][fennimo_lib] 启动失败：初始化存储失败: Not a directory "
                                "(os error 20)\n"),
            std::string::npos)
      << serve.output();
}

}  // namespace
}  // namespace fennimo::testing
