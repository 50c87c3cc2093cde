/*
 * Exercises system_file_time_calls() on a real temporary file: setting the modification time
 * through a descriptor must leave the access time alone. Failures must report the system's errno
 * and its text.
 */
#include "platform/file_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fennimo::platform {
namespace {

TEST(SystemFileTimeCalls, SetTheModificationTimeAndLeaveTheAccessTime) {
  testing::TempDir dir;
  const auto path = dir / "photo.jpg";
  testing::write_file(path, "x");
  // Index 0 is the access time and index 1 the modification time, given distinct values so each
  // can be told apart.
  const timespec before[2] = {{1'000'000, 0}, {2'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), before, 0), 0);

  const auto& calls = system_file_time_calls();
  auto fd = calls.open(path);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(calls.set_time(*fd, 1'700'000'000));
  EXPECT_TRUE(calls.close(*fd));

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 0);
  // The access time is unchanged from the value set before.
  EXPECT_EQ(info.st_atim.tv_sec, 1'000'000);
}

TEST(SystemFileTimeCalls, ReportTheSystemsCodeAndText) {
  testing::TempDir dir;
  const auto& calls = system_file_time_calls();
  auto missing = calls.open(dir / "gone.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().system_code, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  // -1 is never an open descriptor, so setting the time fails with EBADF.
  auto bad = calls.set_time(-1, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().system_code, EBADF);
  EXPECT_EQ(calls.close(-1).error().message, "Bad file descriptor");
}

}  // namespace
}  // namespace fennimo::platform
