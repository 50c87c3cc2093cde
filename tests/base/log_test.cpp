/*
 * Checks the log line layout byte for byte, and the facade that formats placeholders, hands each
 * record to every sink and escapes control characters in inserted values; LogCapture collects the
 * messages by level and target.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace fennimo::log {
namespace {

TEST(LogLine, IsDateTimeLevelTargetAndMessageByteForByte) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from zero, as std::tm requires, so these fields print as
  // the year and month in the expected text.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  // The file and line name the call site and do not appear in the formatted line.
  const Record record{Level::info, target::lib, "x.cpp", 1, "收到启动备份服务请求"};
  EXPECT_EQ(format_line(record, t),
            "[2025-03-01][14:05:09][INFO][fennimo_lib] 收到启动备份服务请求");
}

TEST(LogLine, LevelNamesAreCapitals) {
  EXPECT_EQ(level_name(Level::error), "ERROR");
  EXPECT_EQ(level_name(Level::warn), "WARN");
  EXPECT_EQ(level_name(Level::info), "INFO");
  EXPECT_EQ(level_name(Level::debug), "DEBUG");
  EXPECT_EQ(level_name(Level::trace), "TRACE");
}

TEST(LogFacade, FormatsPlaceholdersAndReachesEverySink) {
  testing::LogCapture capture;
  std::string line_seen;
  const SinkId id = add_sink([&](const Record&, std::string_view line) { line_seen = line; });
  warn(target::server, "下载文件不存在: {}", "a.jpg");
  // Removed before line_seen leaves scope, since the sink captures it by reference.
  remove_sink(id);
  ASSERT_EQ(capture.messages(Level::warn, target::server),
            std::vector<std::string>{"下载文件不存在: a.jpg"});
  EXPECT_TRUE(line_seen.ends_with("][WARN][fennimo_lib::server] 下载文件不存在: a.jpg"));
}

}  // namespace
}  // namespace fennimo::log

namespace fennimo::log {
namespace {

TEST(LogFacade, ControlCharactersFromOutsideCannotBeginAForgedLine) {
  testing::LogCapture capture;
  warn(target::server, "下载文件不存在: {}",
       "x\n[2025-01-01][00:00:00][ERROR][fennimo_lib] forged\r\x01\x7f\tend");
  EXPECT_EQ(
      capture.messages(Level::warn, target::server),
      std::vector<std::string>{"下载文件不存在: x\\n[2025-01-01][00:00:00][ERROR][fennimo_lib] "
                               "forged\\r\\u0001\\u007f\tend"});
}

}  // namespace
}  // namespace fennimo::log
