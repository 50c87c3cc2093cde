/*
 * Exercises system_calls() on a real temporary file. The file_time group opens a file, sets its
 * modification time through the descriptor, closes it and reads the time back. Each failure
 * carries the system's errno and its text. The sync group is checked on bad inputs and on an
 * existing directory.
 */
#include "platform/calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fennimo::platform {
namespace {

TEST(SystemCalls, SetTheModificationTimeLeaveTheAccessTimeAndReadItBack) {
  testing::TempDir dir;
  const auto path = dir / "photo.jpg";
  testing::write_file(path, "x");
  // For utimensat, index 0 is the access time and index 1 the modification time. Distinct known
  // values show which one set_time changed.
  const timespec before[2] = {{1'000'000, 0}, {2'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), before, 0), 0);

  const auto& calls = system_calls().file_time;
  auto fd = calls.open(path);
  ASSERT_TRUE(fd);
  // The time is whole seconds since the epoch, so the nanoseconds are expected to be zero.
  EXPECT_TRUE(calls.set_time(*fd, 1'700'000'000));
  EXPECT_TRUE(calls.close(*fd));

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 0);
  // The access time keeps the value written before set_time.
  EXPECT_EQ(info.st_atim.tv_sec, 1'000'000);
  EXPECT_EQ(calls.read_time(path), 1'700'000'000);
}

TEST(SystemCalls, ReportTheSystemsCodeAndText) {
  testing::TempDir dir;
  const auto& calls = system_calls().file_time;
  auto missing = calls.open(dir / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().system_code, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  // A descriptor of -1 is never open, so the call fails with EBADF.
  auto bad = calls.set_time(-1, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().system_code, EBADF);
  EXPECT_EQ(calls.close(-1).error().message, "Bad file descriptor");
  EXPECT_EQ(calls.read_time(dir / "gone.jpg").error().system_code, ENOENT);

  const auto& sync = system_calls().sync;
  EXPECT_EQ(sync.file(-1).error().system_code, EBADF);
  EXPECT_EQ(sync.directory(dir / "gone").error().system_code, ENOENT);
  // Syncing a directory that exists succeeds.
  EXPECT_TRUE(sync.directory(dir.path()));
}

}  // namespace
}  // namespace fennimo::platform
