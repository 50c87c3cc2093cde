#include "platform/volume.hpp"

#include <gtest/gtest.h>

namespace fennimo::platform {
namespace {

constexpr std::string_view mountinfo =
    "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "30 22 0:25 / /media/usb rw,relatime shared:5 - vfat /dev/sdb1 rw\n"
    "31 22 0:26 / /media/my\\040disk rw - exfat /dev/sdc1 rw\n"
    "32 22 0:27 / /media/usb2 rw - fuseblk /dev/sdd1 rw\n";

TEST(MountInfo, PicksTheLongestMountPointThatHoldsThePath) {
  const auto type = [](const std::string& path) {
    return mount_entry_for(mountinfo, path).value_or(MountEntry{"(none)", ""}).type;
  };
  EXPECT_EQ(type("/home/me/backup"), "ext4");
  EXPECT_EQ(type("/media/usb"), "vfat");
  EXPECT_EQ(type("/media/usb/photos"), "vfat");
  EXPECT_EQ(type("/media/usb2/photos"), "fuseblk");
  EXPECT_EQ(type("/media/my disk/x"), "exfat");
  EXPECT_EQ(mount_entry_for(mountinfo, "/media/usb2/photos")->device, "0:27");
  EXPECT_FALSE(mount_entry_for("", "/media/usb"));
}

TEST(UdevRecord, GivesTheFileSystemTypeProperty) {
  EXPECT_EQ(fs_type_from_udev_record("S:disk/by-label/X\nE:ID_FS_VERSION=1.0\n"
                                     "E:ID_FS_TYPE=exfat\nE:ID_FS_USAGE=filesystem\n"),
            "exfat");
  EXPECT_EQ(fs_type_from_udev_record("E:ID_FS_TYPE=vfat"), "vfat");
  EXPECT_FALSE(fs_type_from_udev_record("E:ID_FS_TYPE=\n"));
  EXPECT_FALSE(fs_type_from_udev_record("E:ID_PART_TABLE_TYPE=dos\n"));
  EXPECT_FALSE(fs_type_from_udev_record(" E:ID_FS_TYPE=vfat\n"));
}

TEST(MountInfo, RealMachineAnswersForTheTempFolder) {
  EXPECT_TRUE(volume_fs_name(std::filesystem::temp_directory_path()).has_value());
  EXPECT_FALSE(volume_fs_name("/no/such/folder/here").has_value());
}

}  // namespace
}  // namespace fennimo::platform
