#include "platform/volume.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fennimo::platform {
namespace {

namespace fs = std::filesystem;

// A mount table and a udev database of our own, whose mount points are folders in a temporary
// folder: the machine's own mounts are whatever they are.
class MountTable : public ::testing::Test {
 protected:
  // Mounts a file system of `type` from device `device` ("major:minor") on `relative`.
  fs::path mount(const std::string& relative, const std::string& type,
                 const std::string& device = "0:99") {
    const fs::path point = root_ / relative;
    fs::create_directories(point);
    // Mount points escape a blank as three octal digits.
    std::string escaped;
    for (const char c : point.string())
      escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    lines_ += fmt::format("{} 22 {} / {} rw,relatime shared:{} - {} /dev/sdx1 rw\n", next_id_,
                          device, escaped, next_id_, type);
    ++next_id_;
    return point;
  }
  void udev_record(const std::string& device, const std::string& record) {
    testing::write_file(dir_ / "udev" / ("b" + device), record);
  }
  std::optional<std::string> fs_name(const fs::path& path) {
    testing::write_file(dir_ / "mountinfo", lines_);
    return volume_fs_name_from(path, VolumeTables{dir_ / "mountinfo", dir_ / "udev"});
  }

  testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  std::string lines_ = "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
  int next_id_ = 30;
};

TEST_F(MountTable, TheLongestMountPointThatHoldsThePathNamesItsFileSystem) {
  const auto usb = mount("usb", "vfat");
  const auto usb2 = mount("usb2", "msdos");
  const auto disk = mount("my disk", "exfat");
  fs::create_directories(usb / "photos");
  fs::create_directories(usb2 / "photos");
  fs::create_directories(disk / "x");
  fs::create_directories(root_ / "home");

  EXPECT_EQ(fs_name(root_ / "home"), "ext4");
  EXPECT_EQ(fs_name(usb), "vfat");
  EXPECT_EQ(fs_name(usb / "photos"), "vfat");
  // "usb" begins "usb2" but does not hold it.
  EXPECT_EQ(fs_name(usb2 / "photos"), "msdos");
  EXPECT_EQ(fs_name(disk / "x"), "exfat");
  // A path is named by its canonical form.
  EXPECT_EQ(fs_name(root_ / "home" / ".." / "usb" / "photos"), "vfat");
}

TEST_F(MountTable, ALaterMountOnTheSamePointHidesTheEarlierOne) {
  mount("usb", "vfat");
  const auto usb = mount("usb", "exfat");
  EXPECT_EQ(fs_name(usb), "exfat");
}

struct FuseCase {
  std::string name;
  std::optional<std::string> udev_record;  // of the mount's device
  std::string expected;
};

// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const FuseCase& c, std::ostream* out) {
  *out << c.name;
}

class FuseBlock : public MountTable, public ::testing::WithParamInterface<FuseCase> {};

TEST_P(FuseBlock, IsNamedByItsDevicesFileSystemWhenUdevKnowsIt) {
  const auto point = mount("usb", "fuseblk", "0:27");
  // The record of another device says nothing about this one.
  udev_record("0:28", "E:ID_FS_TYPE=ntfs\n");
  if (GetParam().udev_record) udev_record("0:27", *GetParam().udev_record);
  EXPECT_EQ(fs_name(point), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Udev, FuseBlock,
    ::testing::Values(FuseCase{"AmongOtherProperties",
                               "S:disk/by-label/X\nE:ID_FS_VERSION=1.0\nE:ID_FS_TYPE=exfat\n"
                               "E:ID_FS_USAGE=filesystem\n",
                               "exfat"},
                      FuseCase{"WithoutANewline", "E:ID_FS_TYPE=vfat", "vfat"},
                      FuseCase{"NoRecord", std::nullopt, "fuseblk"},
                      FuseCase{"AnEmptyType", "E:ID_FS_TYPE=\n", "fuseblk"},
                      FuseCase{"OnlyAPartitionTableType", "E:ID_PART_TABLE_TYPE=dos\n", "fuseblk"},
                      FuseCase{"AKeyNotAtTheStartOfItsLine", " E:ID_FS_TYPE=vfat\n", "fuseblk"}),
    [](const ::testing::TestParamInfo<FuseCase>& c) { return c.param.name; });

TEST_F(MountTable, NoAnswerForAMissingPathOrMountTable) {
  EXPECT_FALSE(fs_name(root_ / "no such folder"));
  EXPECT_FALSE(volume_fs_name_from(root_, VolumeTables{dir_ / "no mountinfo", dir_ / "udev"}));
  testing::write_file(dir_ / "empty", "");
  EXPECT_FALSE(volume_fs_name_from(root_, VolumeTables{dir_ / "empty", dir_ / "udev"}));
}

TEST(VolumeFsName, TheMachinesOwnTablesAnswerForTheTempFolder) {
  EXPECT_TRUE(volume_fs_name(fs::temp_directory_path()).has_value());
  EXPECT_FALSE(volume_fs_name("/no/such/folder/here").has_value());
}

}  // namespace
}  // namespace fennimo::platform
