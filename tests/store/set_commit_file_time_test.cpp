/*
 * Tests of how committing a complete set stamps its placed files with the set's file_date. They
 * cover which month folder a date picks, which dates are refused, how each file is opened, written
 * and closed with up to 15 attempts, and how a time the file system stores differently is caught
 * by reading it back. FileTimes gives the staged image and thumbnail known times, commits the type
 * "1" set through CommitFixture, then reads the server log and the placed files. Failures are
 * injected by replacing calls_.file_time, either with a wrapper around the real calls or with
 * ScriptedCalls. In every case a file whose time cannot be set still leaves the set recorded.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commit_fixture.hpp"
#include "store/set_commit.hpp"
#include "support/log_capture.hpp"

namespace fennimo::store {
namespace {

using commit_testing::CommitFixture;
using commit_testing::mtime_of;
using testing::Row;

constexpr auto img = PartKind::img;
constexpr auto cmp = PartKind::cmp;

// Known times on the staged files, so a file whose time was not set can be told apart from one
// that was; the access time must survive either way.
constexpr std::int64_t time_before = 1'234'567'890;
constexpr std::int64_t access_time_before = 1'111'111'111;

// Sets both times by path in whole seconds; flag 0 follows symlinks.
void set_times(const std::filesystem::path& path, std::int64_t access, std::int64_t modified) {
  const timespec times[2] = {{access, 0}, {modified, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Returns -1 when stat fails, a value no check below expects.
std::int64_t atime_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return info.st_atim.tv_sec;
}

class FileTimes : public CommitFixture {
 protected:
  // A type "1" set whose two staged files carry known times; the thumbnail completes it.
  Status commit_set(std::optional<std::string> file_date) {
    // Only the image part carries file_date; the thumbnail part below has none.
    const auto image = part("s", img, "1", std::move(file_date));
    set_times(stage_file(image), access_time_before, time_before);
    if (auto ok = hand_over(image); !ok) return ok;
    // Clearing here leaves in the capture only what the completing thumbnail's commit logs, so the
    // first debug record is the date step's.
    capture_.clear();
    const auto thumbnail = part("s", cmp, "1");
    set_times(stage_file(thumbnail), access_time_before, time_before);
    return hand_over(thumbnail);
  }
  std::vector<std::string> messages(log::Level level) const {
    return capture_.messages(level, log::target::server);
  }

  fennimo::testing::LogCapture capture_;
};

// One row of the date table; an empty optional means the default noted beside it.
struct DateCase {
  std::optional<std::string> file_date;
  std::optional<std::string> subdir;  // none: the current UTC month
  std::optional<std::int64_t> mtime;  // none: the files keep their times
  std::string first_record;           // the step's first record, at DEBUG
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const DateCase& c, std::ostream* out) {
  *out << c.file_date.value_or("(none)");
}

class FileDates : public FileTimes, public ::testing::WithParamInterface<DateCase> {};

// The expected row: set "s" with no video path, video time "-1", the file_date as given and the
// month folder.
TEST_P(FileDates, ChooseTheMonthFolderAndTheFileTimes) {
  const auto& c = GetParam();
  ASSERT_TRUE(commit_set(c.file_date));
  const std::string subdir = c.subdir.value_or(commit_testing::current_utc_month());
  EXPECT_EQ(
      files_rows(),
      (std::vector<Row>{{"s", "1", "s.HEIC", std::nullopt, "-1", "s.JPG", c.file_date, subdir}}));
  for (const auto kind : {img, cmp}) {
    const auto path = placed(kind, "s", subdir);
    ASSERT_TRUE(std::filesystem::exists(path));
    // Each file carries the date, or keeps time_before when no time is set.
    EXPECT_EQ(mtime_of(path), c.mtime.value_or(time_before));
    EXPECT_EQ(atime_of(path), access_time_before) << "the access time is left alone";
  }
  EXPECT_EQ(messages(log::Level::debug).front(), c.first_record);
  EXPECT_TRUE(messages(log::Level::warn).empty());
}

// Pairs one second apart straddle UTC month boundaries, one at the end of February 2000. "-0" is
// refused for times yet files under 1970-01, while "-5" and "abc" fall back to the current month.
// "+100" is accepted and logged with its original text in brackets.
INSTANTIATE_TEST_SUITE_P(
    Table, FileDates,
    ::testing::Values(
        DateCase{std::nullopt, std::nullopt, std::nullopt, "无 file_date，跳过设置文件时间: id=s"},
        DateCase{"1700000000", "2023-11", 1'700'000'000,
                 "开始设置文件时间: id=s, file_date=1700000000 (1700000000), moved_files=2"},
        DateCase{"1704067199", "2023-12", 1'704'067'199,
                 "开始设置文件时间: id=s, file_date=1704067199 (1704067199), moved_files=2"},
        DateCase{"1704067200", "2024-01", 1'704'067'200,
                 "开始设置文件时间: id=s, file_date=1704067200 (1704067200), moved_files=2"},
        DateCase{"951868799", "2000-02", 951'868'799,
                 "开始设置文件时间: id=s, file_date=951868799 (951868799), moved_files=2"},
        DateCase{"951868800", "2000-03", 951'868'800,
                 "开始设置文件时间: id=s, file_date=951868800 (951868800), moved_files=2"},
        DateCase{"-5", std::nullopt, std::nullopt,
                 "file_date 解析失败，跳过设置文件时间: id=s, file_date=-5"},
        DateCase{"abc", std::nullopt, std::nullopt,
                 "file_date 解析失败，跳过设置文件时间: id=s, file_date=abc"},
        DateCase{"-0", "1970-01", std::nullopt,
                 "file_date 解析失败，跳过设置文件时间: id=s, file_date=-0"},
        DateCase{"+100", "1970-01", 100,
                 "开始设置文件时间: id=s, file_date=100 (+100), moved_files=2"},
        DateCase{"0", "1970-01", 0, "开始设置文件时间: id=s, file_date=0 (0), moved_files=2"}));

// The full log of a clean commit, in order and all on the server target: one opening line, five
// debug lines per file, then two info summaries.
TEST_F(FileTimes, RecordsEveryStepOfASuccessfulFile) {
  ASSERT_TRUE(commit_set("1700000000"));
  const auto image = placed(img, "s", "2023-11").string();
  const auto thumbnail = placed(cmp, "s", "2023-11").string();
  std::vector<std::pair<log::Level, std::string>> expected{
      {log::Level::debug,
       "开始设置文件时间: id=s, file_date=1700000000 (1700000000), moved_files=2"}};
  for (const auto& path : {image, thumbnail}) {
    expected.emplace_back(log::Level::debug, "set_file_times: path=\"" + path + "\"");
    expected.emplace_back(log::Level::debug, "Windows SetFileTime 开始: path=\"" + path +
                                                 "\", target_time=1700000000");
    expected.emplace_back(log::Level::debug,
                          "Windows CreateFileW 成功(第1/15次): path=\"" + path + "\"");
    expected.emplace_back(log::Level::debug, "Windows SetFileTime 成功: path=\"" + path +
                                                 "\", creation_time=修改时间=133444736000000000");
    expected.emplace_back(log::Level::debug, "文件时间设置成功: " + path);
  }
  expected.emplace_back(log::Level::info, "文件时间设置完成: id=s, 成功=2, 失败=0");
  expected.emplace_back(log::Level::info, "齐套落表完成: id=s, subdir=2023-11");
  std::vector<std::pair<log::Level, std::string>> seen;
  for (const auto& r : capture_.records()) {
    EXPECT_EQ(r.target, log::target::server);
    seen.emplace_back(r.level, r.message);
  }
  EXPECT_EQ(seen, expected);
}

// Whether files in the folder keep a modification time of `seconds`.
bool keeps_time(const std::filesystem::path& folder, std::int64_t seconds) {
  // A throwaway file shows whether this folder's file system stores that modification time
  // exactly, since limits differ between file systems.
  const auto probe = folder / "probe";
  fennimo::testing::write_file(probe, "x");
  set_times(probe, access_time_before, seconds);
  const bool kept = mtime_of(probe) == seconds;
  std::filesystem::remove(probe);
  return kept;
}

TEST_F(FileTimes, TheLargestFileDateThatFitsStillSetsTimes) {
  // Probed before the commit so the expected summary can follow what this file system actually
  // does.
  const bool kept = keeps_time(folder(), 910'692'730'085);
  ASSERT_TRUE(commit_set("910692730085"));
  // Even the largest accepted date yields a month folder, in year 30828.
  EXPECT_EQ(files_rows()[0][7], "30828-09");
  const auto image = placed(img, "s", "30828-09").string();
  EXPECT_EQ(capture_.count("Windows SetFileTime 成功: path=\"" + image +
                           "\", creation_time=修改时间=9223372036850000000"),
            1u);
  // ext4 and xfs stop centuries earlier; the read-back tells.
  EXPECT_EQ(capture_.count(kept ? "文件时间设置完成: id=s, 成功=2, 失败=0"
                                : "文件时间设置完成: id=s, 成功=0, 失败=2"),
            1u);
}

TEST_F(FileTimes, ADateBeyondTheLargestFileTimeSetsNoTimesButIsRecorded) {
  // One past that date still gets its month from the date. The largest unsigned 64-bit value falls
  // back to the current month. Either way the date is stored as text and no time is set.
  for (const std::string date : {"910692730086", "18446744073709551615"}) {
    SCOPED_TRACE(date);
    capture_.clear();
    ASSERT_TRUE(commit_set(date));
    const std::string subdir =
        date == "910692730086" ? "30828-09" : commit_testing::current_utc_month();
    EXPECT_EQ(files_rows()[0][6], date);
    EXPECT_EQ(files_rows()[0][7], subdir);
    EXPECT_EQ(mtime_of(placed(img, "s", subdir)), time_before);
    EXPECT_EQ(messages(log::Level::warn),
              (std::vector<std::string>{
                  "file_date 超出可设置的文件时间范围，不设置文件时间: id=s, file_date=" + date}));
    EXPECT_EQ(capture_.count("文件时间设置完成: id=s, 成功=0, 失败=2"), 1u);
    // The date is refused before any per-file step, so no file path is ever logged.
    EXPECT_EQ(capture_.count("set_file_times: path=\"" + placed(img, "s", subdir).string() + "\""),
              0u);
  }
}

// Calls whose failures are chosen by the test; pauses are noted instead of slept.
struct ScriptedCalls {
  int failing_opens = 0;  // the first n opens fail, with `open_error`
  // Makes every open fail, whatever failing_opens says.
  bool opens_always_fail = false;
  int open_error = EACCES;
  // When set, every time write fails with this error without reaching the file.
  std::optional<int> set_error;
  // When set, close still closes the real handle and then reports this error in its place.
  std::optional<int> close_error;
  // Counts only opens that reached the real call.
  int opens = 0;
  int closes = 0;
  // Pauses the retry loop asked for, recorded so the tests never wait.
  std::vector<std::chrono::milliseconds> pauses;

  // The lambdas capture this, so the ScriptedCalls must outlive every commit that uses them.
  // read_time stays real, so the read-back sees the time actually stored.
  platform::FileTimeCalls calls() {
    const auto& real = platform::system_calls().file_time;
    return platform::FileTimeCalls{
        [this, &real](const std::filesystem::path& path) -> Result<int> {
          // failing_opens counts down on each refused open.
          if (opens_always_fail || failing_opens > 0) {
            --failing_opens;
            return std::unexpected(os_error(open_error));
          }
          ++opens;
          return real.open(path);
        },
        [this, &real](int fd, std::int64_t seconds) -> Status {
          if (set_error) return std::unexpected(os_error(*set_error));
          return real.set_time(fd, seconds);
        },
        [this, &real](int fd) -> Status {
          ++closes;
          // The real close always runs first, so the handle is released even when a failure is
          // reported.
          auto closed = real.close(fd);
          if (close_error) return std::unexpected(os_error(*close_error));
          return closed;
        },
        [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }, real.read_time};
  }
};

// One message per attempt, 1 to 15, with the attempt number, path and tail filled into the format.
std::vector<std::string> attempts(const std::string& format, const std::string& path,
                                  const std::string& tail) {
  std::vector<std::string> out;
  for (int n = 1; n <= 15; ++n) out.push_back(fmt::format(fmt::runtime(format), n, path, tail));
  return out;
}

std::vector<std::string> only_starting(const std::vector<std::string>& messages,
                                       std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.starts_with(prefix)) out.push_back(m);
  return out;
}

// ext4 keeps times up to 2446 and clamps later ones without an error; the time is read back,
// so the clamped file counts as failed.
TEST_F(FileTimes, ATimeTheFileSystemClampsCountsAsFailed) {
  const auto probe = folder() / "probe";
  fennimo::testing::write_file(probe, "x");
  set_times(probe, access_time_before, 20'000'000'000);
  // Whatever the file system kept of the far-future time; later compared with what the commit
  // leaves.
  const auto clamped = mtime_of(probe);
  std::filesystem::remove(probe);
  // The rest only applies where the time is clamped.
  if (clamped == 20'000'000'000) GTEST_SKIP() << "this file system keeps the time";

  // 20000000000 files under 2603-10; the read-back then finds the clamped time instead.
  ASSERT_TRUE(commit_set("20000000000"));
  const auto image = placed(img, "s", "2603-10").string();
  const auto thumbnail = placed(cmp, "s", "2603-10").string();
  EXPECT_EQ(files_rows().size(), 1u);
  EXPECT_EQ(mtime_of(image), clamped);
  const std::string why =
      ", err=文件系统保存的时间为 " + std::to_string(clamped) + "，而不是 20000000000";
  EXPECT_EQ(messages(log::Level::warn),
            (std::vector<std::string>{"设置文件时间失败（不影响上传）: path=" + image + why,
                                      "设置文件时间失败（不影响上传）: path=" + thumbnail + why}));
  EXPECT_EQ(capture_.count("文件时间设置完成: id=s, 成功=0, 失败=2"), 1u);
  EXPECT_EQ(capture_.count("文件时间设置成功: " + image), 0u);
  // One successful open per file: a mismatch on read-back ends that file with no further attempts.
  EXPECT_EQ(only_starting(messages(log::Level::debug), "Windows CreateFileW 成功").size(), 2u)
      << "a time the file system cannot keep is not tried again";
}

// A file system that keeps another time than the one written, by `shortfall` seconds.
struct ShortTimeCase {
  std::int64_t shortfall;
  bool kept;
};

class TimeReadBack : public FileTimes, public ::testing::WithParamInterface<ShortTimeCase> {};

// The date 1700000001 is odd, so a store rounding down to an even second keeps 1700000000, a
// shortfall of 1, which is accepted. A shortfall of 2, a stored time later than the date, or an
// hour off counts as failed.
TEST_P(TimeReadBack, AcceptsOnlyTheTwoSecondStepsOfFat) {
  const auto [shortfall, kept] = GetParam();
  const auto& real = platform::system_calls().file_time;
  calls_.file_time = real;
  // Writes the date minus the shortfall, as a file system keeping a different time would.
  calls_.file_time.set_time = [&](int fd, std::int64_t seconds) {
    return real.set_time(fd, seconds - shortfall);
  };
  ASSERT_TRUE(commit_set("1700000001"));
  const auto image = placed(img, "s", "2023-11").string();
  EXPECT_EQ(mtime_of(image), 1'700'000'001 - shortfall);
  if (kept) {
    EXPECT_TRUE(messages(log::Level::warn).empty());
    EXPECT_EQ(capture_.count("文件时间设置完成: id=s, 成功=2, 失败=0"), 1u);
  } else {
    EXPECT_EQ(messages(log::Level::warn)[0],
              "设置文件时间失败（不影响上传）: path=" + image + ", err=文件系统保存的时间为 " +
                  std::to_string(1'700'000'001 - shortfall) + "，而不是 1700000001");
    EXPECT_EQ(capture_.count("文件时间设置完成: id=s, 成功=0, 失败=2"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shortfalls, TimeReadBack,
                         ::testing::Values(ShortTimeCase{1, true}, ShortTimeCase{2, false},
                                           ShortTimeCase{-1, false}, ShortTimeCase{3600, false}));

// Every open fails: 15 attempts per file with 14 pauses of 200 ms between them, 28 pauses for two
// files. The set is still recorded and staging emptied.
TEST_F(FileTimes, AFileThatNeverOpensIsTried15TimesAndTheSetRecorded) {
  ScriptedCalls script;
  script.opens_always_fail = true;
  calls_.file_time = script.calls();
  ASSERT_TRUE(commit_set("1700000000"));
  EXPECT_EQ(files_rows().size(), 1u);
  EXPECT_TRUE(staging_rows().empty());

  const auto image = placed(img, "s", "2023-11").string();
  const auto thumbnail = placed(cmp, "s", "2023-11").string();
  EXPECT_EQ(only_starting(messages(log::Level::debug), "Windows CreateFileW 失败(第"), [&] {
    auto all = attempts("Windows CreateFileW 失败(第{}/15次): path=\"{}\", err={}", image,
                        "Permission denied (os error 13)");
    auto more = attempts("Windows CreateFileW 失败(第{}/15次): path=\"{}\", err={}", thumbnail,
                         "Permission denied (os error 13)");
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }());
  EXPECT_EQ(messages(log::Level::warn),
            (std::vector<std::string>{
                "Windows CreateFileW 全部 15 次重试失败: path=\"" + image +
                    "\", last_err=Permission denied",
                "设置文件时间失败（不影响上传）: path=" + image + ", err=Permission denied",
                "Windows CreateFileW 全部 15 次重试失败: path=\"" + thumbnail +
                    "\", last_err=Permission denied",
                "设置文件时间失败（不影响上传）: path=" + thumbnail + ", err=Permission denied"}));
  EXPECT_EQ(messages(log::Level::info),
            (std::vector<std::string>{"文件时间设置完成: id=s, 成功=0, 失败=2",
                                      "齐套落表完成: id=s, subdir=2023-11"}));
  EXPECT_EQ(script.pauses,
            std::vector<std::chrono::milliseconds>(28, std::chrono::milliseconds(200)));
  // The file keeps its staged time.
  EXPECT_EQ(mtime_of(image), time_before);
}

// Opens succeed but writes fail, so each of the 15 attempts opens and closes the file anew: 30 of
// each over two files.
TEST_F(FileTimes, AFileWhoseTimesCannotBeWrittenEndsWithTheSetTimeWarning) {
  ScriptedCalls script;
  script.set_error = EPERM;
  calls_.file_time = script.calls();
  ASSERT_TRUE(commit_set("1700000000"));
  EXPECT_EQ(files_rows().size(), 1u);

  const auto image = placed(img, "s", "2023-11").string();
  // Fifteen per file; index 14 is the image's last attempt.
  EXPECT_EQ(only_starting(messages(log::Level::debug), "Windows SetFileTime 失败(第").size(), 30u);
  EXPECT_EQ(only_starting(messages(log::Level::debug), "Windows SetFileTime 失败(第")[14],
            "Windows SetFileTime 失败(第15/15次): path=\"" + image +
                "\", err=Operation not permitted (os error 1), close_handle=ok");
  EXPECT_EQ(only_starting(messages(log::Level::debug), "Windows CreateFileW 成功(第")[0],
            "Windows CreateFileW 成功(第1/15次): path=\"" + image + "\"");
  EXPECT_EQ(messages(log::Level::warn)[0], "Windows SetFileTime 全部 15 次重试失败: path=\"" +
                                               image + "\", last_err=Operation not permitted");
  EXPECT_EQ(messages(log::Level::warn)[1],
            "设置文件时间失败（不影响上传）: path=" + image + ", err=Operation not permitted");
  EXPECT_EQ(script.opens, 30);
  EXPECT_EQ(script.closes, 30) << "every opened file is closed once";
  EXPECT_EQ(script.pauses.size(), 28u);
}

// When write and close both fail, the debug line marks the close as failed and the reported error
// is the close's, EIO, not the write's EPERM.
TEST_F(FileTimes, AFailedCloseAfterAFailedWriteReportsTheClosesError) {
  ScriptedCalls script;
  script.set_error = EPERM;
  script.close_error = EIO;
  calls_.file_time = script.calls();
  ASSERT_TRUE(commit_set("1700000000"));
  const auto image = placed(img, "s", "2023-11").string();
  EXPECT_EQ(only_starting(messages(log::Level::debug), "Windows SetFileTime 失败(第")[0],
            "Windows SetFileTime 失败(第1/15次): path=\"" + image +
                "\", err=Input/output error (os error 5), close_handle=fail");
  EXPECT_EQ(messages(log::Level::warn)[0], "Windows SetFileTime 全部 15 次重试失败: path=\"" +
                                               image + "\", last_err=Input/output error");
}

// Three busy opens, then the fourth attempt succeeds. The thumbnail opens at once, and one pause
// follows each failure.
TEST_F(FileTimes, AFileLockedForAWhileSucceedsAtALaterAttempt) {
  ScriptedCalls script;
  script.failing_opens = 3;
  script.open_error = EBUSY;
  calls_.file_time = script.calls();
  ASSERT_TRUE(commit_set("1700000000"));
  const auto image = placed(img, "s", "2023-11").string();
  EXPECT_EQ(only_starting(messages(log::Level::debug), "Windows CreateFileW"),
            (std::vector<std::string>{"Windows CreateFileW 失败(第1/15次): path=\"" + image +
                                          "\", err=Device or resource busy (os error 16)",
                                      "Windows CreateFileW 失败(第2/15次): path=\"" + image +
                                          "\", err=Device or resource busy (os error 16)",
                                      "Windows CreateFileW 失败(第3/15次): path=\"" + image +
                                          "\", err=Device or resource busy (os error 16)",
                                      "Windows CreateFileW 成功(第4/15次): path=\"" + image + "\"",
                                      "Windows CreateFileW 成功(第1/15次): path=\"" +
                                          placed(cmp, "s", "2023-11").string() + "\""}));
  EXPECT_EQ(script.pauses.size(), 3u);
  EXPECT_TRUE(messages(log::Level::warn).empty());
  EXPECT_EQ(capture_.count("文件时间设置完成: id=s, 成功=2, 失败=0"), 1u);
  EXPECT_EQ(mtime_of(image), 1'700'000'000);
}

// The kernel itself refuses to change the times of an immutable file, even for root.
bool set_immutable(const std::filesystem::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only the immutable bit changes; other flags are written back as read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(FileTimes, AnImmutableFileFailsAtTheRealTimeWrite) {
  const auto probe = folder() / "probe";
  fennimo::testing::write_file(probe, "x");
  // Checks on a probe that flags can be set here, then clears it again so the probe stays
  // removable.
  if (!set_immutable(probe, true)) GTEST_SKIP() << "cannot mark files immutable here";
  set_immutable(probe, false);

  std::vector<std::filesystem::path> locked;
  const auto& real = platform::system_calls().file_time;
  calls_.file_time = real;
  // Each file is made immutable on its first open, so opening works but every time write is
  // refused by the kernel itself rather than by a script.
  calls_.file_time.open = [&](const std::filesystem::path& path) {
    if (std::ranges::find(locked, path) == locked.end() && set_immutable(path, true))
      locked.push_back(path);
    return real.open(path);
  };
  // A no-op sleep keeps the 28 retry pauses from slowing the test.
  calls_.file_time.sleep = [](std::chrono::milliseconds) {};
  const auto result = commit_set("1700000000");
  // The flags are cleared before any ASSERT can return early, so the fixture can still delete the
  // files.
  for (const auto& path : locked) set_immutable(path, false);
  ASSERT_TRUE(result);
  // Exactly the two placed files were locked.
  ASSERT_EQ(locked.size(), 2u);
  const auto image = placed(img, "s", "2023-11").string();
  EXPECT_EQ(messages(log::Level::warn),
            (std::vector<std::string>{
                "Windows SetFileTime 全部 15 次重试失败: path=\"" + image +
                    "\", last_err=Operation not permitted",
                "设置文件时间失败（不影响上传）: path=" + image + ", err=Operation not permitted",
                "Windows SetFileTime 全部 15 次重试失败: path=\"" +
                    placed(cmp, "s", "2023-11").string() + "\", last_err=Operation not permitted",
                "设置文件时间失败（不影响上传）: path=" + placed(cmp, "s", "2023-11").string() +
                    ", err=Operation not permitted"}));
  EXPECT_EQ(files_rows().size(), 1u);
}

}  // namespace
}  // namespace fennimo::store
