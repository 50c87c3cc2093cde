/*
 * Exercises the log service in four parts: CappedLogFile's size cap, the log folder derived from
 * XDG_DATA_HOME or HOME, the payload and script that carry a formatted line to the page, and the
 * started service together with the page's log command. The cap cases open a file of a chosen
 * size, write one line, and check whether the file grew or was restarted. The LogService fixture
 * sets XDG_DATA_HOME before start_log_service, because the sinks it installs stay for the rest of
 * the process.
 */
#include "app/log_service.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Creates an empty file and then extends it, so a case of any size writes no content. A size of
// zero leaves the file present but empty.
void make_file_of_size(const fs::path& path, std::uintmax_t size) {
  testing::write_file(path, "");
  fs::resize_file(path, size);
}

// The cap is a parameter; the cases use a small one so that no test writes megabytes.
constexpr std::uint64_t small_cap = 100;

struct CapCase {
  const char* name;
  std::uintmax_t existing;    // size of the file found at start, none when missing
  std::uintmax_t after_open;  // its size once opened
  std::size_t line_length;    // without the line feed
  bool recycled;              // the file holds only the new line afterwards
};

class LogFileCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(LogFileCap, KeepsTheFileWithinTheCap) {
  const CapCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / "fennimo.log";
  make_file_of_size(path, c.existing);

  auto file = CappedLogFile::open(path, small_cap);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(fs::file_size(path), c.after_open);

  const std::string line(c.line_length, 'x');
  ASSERT_TRUE((*file)->write_line(line));
  if (c.recycled) {
    EXPECT_EQ(read_file(path), line + "\n");
  } else {
    EXPECT_EQ(fs::file_size(path), c.after_open + c.line_length + 1);
  }
}

// Traced with cap 100: 90 bytes plus a 39-byte line and its line feed would reach 130, so the file
// restarts. 60 + 39 + 1 reaches exactly 100 and is appended. A 100-byte file is emptied on open. A
// 99-byte file survives opening, but its first line restarts it. A 101-byte line goes whole into
// an empty file.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LogFileCap,
    ::testing::Values(
        CapCase{"LineWouldPassTheCap", small_cap - 10, small_cap - 10, 39, true},
        CapCase{"LineReachesTheCapExactly", small_cap - 40, small_cap - 40, 39, false},
        CapCase{"FullFileAtStartIsDeletedAtOnce", small_cap, 0, 10, false},
        CapCase{"AlmostFullFileAtStartIsKeptUntilTheFirstRecord", small_cap - 1, small_cap - 1, 10,
                true},
        CapCase{"LongerLineThanTheCapIsWrittenWholeIntoAnEmptyFile", 0, 0, small_cap + 1, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The first 101-byte line passes the cap on its own. The next write finds the file over the cap
// and restarts it, holding only the new line.
TEST(LogFileCap, SecondOversizedLineStartsAFreshFile) {
  TempDir dir;
  auto file = CappedLogFile::open(dir / "fennimo.log", small_cap);
  ASSERT_TRUE(file);
  const std::string big(small_cap + 1, 'a');
  ASSERT_TRUE((*file)->write_line(big));
  ASSERT_TRUE((*file)->write_line("next"));
  EXPECT_EQ(read_file(dir / "fennimo.log"), "next\n");
}

TEST(LogFileCap, TheProgramsCapIsTenMillionBytes) {
  EXPECT_EQ(log_file_cap, 10'000'000u);
}

TEST(LogFileCap, CreatesAMissingFile) {
  TempDir dir;
  auto file = CappedLogFile::open(dir / "fennimo.log");
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_line("a"));
  EXPECT_EQ(read_file(dir / "fennimo.log"), "a\n");
}

// The parent folder is never created, so opening fails with ENOENT. The message joins the path
// with the system's text for that code.
TEST(LogFileCap, NamesThePathAndTheSystemsTextWhenItCannotOpen) {
  TempDir dir;
  const fs::path path = dir / "missing" / "fennimo.log";
  auto file = CappedLogFile::open(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, path.string() + ": No such file or directory");
  EXPECT_EQ(file.error().system_code, ENOENT);
}

// The variable is read on each call. Once it is unset, the same functions fall back to HOME plus
// .local/share.
TEST(LogFolder, FollowsXdgDataHomeElseHome) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(log_file_path(), fs::path("/data/home/com.fennimo.desktop/logs/fennimo.log"));
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(log_folder(), fs::path("/home/someone/.local/share/com.fennimo.desktop/logs"));
}

// Fixed time fields make the formatted line exact. The loop pins the level numbers from trace 1 to
// error 5, with info 3 shown in the first payload.
TEST(LogEvent, CarriesTheLineWithoutLineFeedAndTheLevelNumber) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  const log::Record record{log::Level::info, log::target::lib, "x.cpp", 1, "收到启动备份服务请求"};
  const std::string line = log::format_line(record, t);
  EXPECT_EQ(
      log_event_payload(record, line).dump(),
      R"({"message":"[2025-03-01][14:05:09][INFO][fennimo_lib] 收到启动备份服务请求","level":3})");
  for (const auto& [level, number] : {std::pair{log::Level::trace, 1},
                                      {log::Level::debug, 2},
                                      {log::Level::warn, 4},
                                      {log::Level::error, 5}})
    EXPECT_EQ(log_event_payload({level, "t", "f", 1, "m"}, "l")["level"], number);
  // The script calls the page's global event function only if it exists, passing the event name
  // and the payload as its two arguments.
  EXPECT_EQ(
      shell::event_script("log://log", log_event_payload(record, line)),
      "window.__FENNIMO_EVENT__ && window.__FENNIMO_EVENT__(\"log://log\", "
      R"({"message":"[2025-03-01][14:05:09][INFO][fennimo_lib] 收到启动备份服务请求","level":3}))");
}

// Starts the real service with its folder under a temporary data home; the sinks stay for the
// rest of the process.
class LogService : public ::testing::Test {
 protected:
  // The variable must be set before start_log_service so the log folder lands under this test's
  // TempDir.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    const Status started = start_log_service();
    ASSERT_TRUE(started) << started.error().message;
  }
  std::string log_text() const { return read_file(log_file_path()); }
  TempDir dir_;
};

// The debug record appears too, so no level filter is installed. Comparing the year and hour with
// local_time_now shows the stamps are local time.
TEST_F(LogService, WritesFacadeRecordsToTheFileInLocalTime) {
  EXPECT_TRUE(fs::is_regular_file(dir_ / "com.fennimo.desktop/logs/fennimo.log"));
  log::info(log::target::lib, "收到启动备份服务请求");
  log::debug(log::target::server, "no filter: {}", 7);
  const std::string text = log_text();
  const std::regex expected(
      R"(^\[(\d{4})-(\d\d)-(\d\d)\]\[(\d\d):(\d\d):(\d\d)\]\[INFO\]\[fennimo_lib\] 收到启动备份服务请求\n)"
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[DEBUG\]\[fennimo_lib::server\] no filter: 7\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, expected)) << text;
  const std::tm now = log::local_time_now();
  EXPECT_EQ(std::stoi(m[1]), now.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[4]), now.tm_hour);
}

// GLib's warning and debug levels map to WARN and DEBUG, and the log domain becomes the target as
// given.
TEST_F(LogService, RoutesGlibRecordsWithTheirDomainAsTarget) {
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %s", "gone");
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "quiet detail");
  const std::string text = log_text();
  EXPECT_NE(text.find("][WARN][Gtk] widget gone\n"), std::string::npos) << text;
  EXPECT_NE(text.find("][DEBUG][GLib-GIO] quiet detail\n"), std::string::npos) << text;
}

// The page's records come through the plugin's command.
class PageLog : public ::testing::Test {
 protected:
  // Builds a fresh plugin for each call and expects the command to answer through the callback
  // before returning. A missing answer fails the test and is turned into a failure answer.
  shell::Answer call(const shell::Json& args) {
    shell::Plugin plugin = log_plugin();
    const shell::Caller caller{"main", true};
    std::optional<shell::Answer> answer;
    plugin.commands.at("log")(shell::Invocation{"log", args, caller, nullptr},
                              [&](shell::Answer a) { answer = std::move(a); });
    EXPECT_TRUE(answer);
    return answer.value_or(shell::failure("no answer"));
  }
  testing::LogCapture capture_;
};

// Level 5 becomes error and 3 becomes info. A location is appended to the webview target after a
// colon; without one the target is just webview.
TEST_F(PageLog, LevelAndLocationBecomeLevelAndTarget) {
  EXPECT_TRUE(call({{"level", 5}, {"message", "启动服务失败: x"}, {"location", "s@a.js:1:2"}}).ok);
  EXPECT_TRUE(call({{"level", 3}, {"message", "选择备份目录: /b"}}).ok);
  EXPECT_EQ(capture_.messages(log::Level::error, "webview:s@a.js:1:2"),
            std::vector<std::string>{"启动服务失败: x"});
  EXPECT_EQ(capture_.messages(log::Level::info, "webview"),
            std::vector<std::string>{"选择备份目录: /b"});
}

// Missing keys, an out-of-range level and a wrongly typed message are all refused, and the empty
// capture shows nothing was logged along the way.
TEST_F(PageLog, MalformedArgumentsAreRefusedWithoutARecord) {
  EXPECT_EQ(call({{"level", 3}}).value,
            "invalid args `message` for command `log`: command log missing required key message");
  EXPECT_EQ(call({{"message", "m"}}).value,
            "invalid args `level` for command `log`: command log missing required key level");
  EXPECT_FALSE(call({{"level", 9}, {"message", "m"}}).ok);
  EXPECT_EQ(
      call({{"level", 3}, {"message", 4}}).value,
      "invalid args `message` for command `log`: invalid type: integer `4`, expected a string");
  EXPECT_TRUE(capture_.records().empty());
}

}  // namespace
}  // namespace fennimo::app
