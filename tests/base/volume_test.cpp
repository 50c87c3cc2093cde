/*
 * Checks that the file-system type for a path comes from the mountinfo entry with the longest
 * mount point containing it, and that the live lookup answers only for paths that exist.
 */
#include "platform/volume.hpp"

#include <gtest/gtest.h>

namespace fennimo::platform {
namespace {

// The mount point is the fifth field, with a space written as \040, and the type follows the " - "
// separator.
constexpr std::string_view mountinfo =
    "22 1 252:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "30 22 0:25 / /media/usb rw,relatime shared:5 - vfat /dev/sdb1 rw\n"
    "31 22 0:26 / /media/my\\040disk rw - exfat /dev/sdc1 rw\n"
    "32 22 0:27 / /media/usb2 rw - fuseblk /dev/sdd1 rw\n";

TEST(MountInfo, PicksTheLongestMountPointThatHoldsThePath) {
  EXPECT_EQ(fs_name_from_mountinfo(mountinfo, "/home/me/backup"), "ext4");
  EXPECT_EQ(fs_name_from_mountinfo(mountinfo, "/media/usb"), "vfat");
  EXPECT_EQ(fs_name_from_mountinfo(mountinfo, "/media/usb/photos"), "vfat");
  // The prefix match stops at a path component: /media/usb does not hold /media/usb2.
  EXPECT_EQ(fs_name_from_mountinfo(mountinfo, "/media/usb2/photos"), "fuseblk");
  EXPECT_EQ(fs_name_from_mountinfo(mountinfo, "/media/my disk/x"), "exfat");
}

TEST(MountInfo, RealMachineAnswersForTheTempFolder) {
  EXPECT_TRUE(volume_fs_name(std::filesystem::temp_directory_path()).has_value());
  EXPECT_FALSE(volume_fs_name("/no/such/folder/here").has_value());
}

}  // namespace
}  // namespace fennimo::platform
