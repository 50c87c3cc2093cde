#pragma once

// A backup folder on a real FAT32 volume: a fresh image mounted through FUSE (fusefat), so the
// names compare without regard to case and there are no hard links, as on a phone's SD card or
// a USB stick. SQLite is unreliable on that FUSE driver, so `uploads.db` is a file of the
// temporary folder's own volume, bind-mounted into the backup folder. Needs root and the
// fusefat and dosfstools packages; `mount` says why when it cannot be had.

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "store/folder_tree.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::testing {

class FatVolume {
 public:
  // The mounted volume, or none with `why_not` set.
  static std::unique_ptr<FatVolume> mount(std::string& why_not) {
    if (::geteuid() != 0) {
      why_not = "mounting a FAT volume needs root";
      return nullptr;
    }
    if (std::system("command -v fusefat >/dev/null 2>&1 && command -v mkfs.fat >/dev/null 2>&1") !=
        0) {
      why_not = "fusefat and mkfs.fat (packages fusefat, dosfstools) are not installed";
      return nullptr;
    }
    auto volume = std::unique_ptr<FatVolume>(new FatVolume());
    why_not = volume->mount_image();
    if (!why_not.empty()) return nullptr;
    return volume;
  }

  ~FatVolume() {
    if (db_bound_) ::umount2(db_target().c_str(), MNT_DETACH);
    if (mounted_ && ::umount2(mount_point().c_str(), 0) != 0)
      ::umount2(mount_point().c_str(), MNT_DETACH);
  }
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;

  // The backup folder, on the FAT volume.
  std::filesystem::path folder() const { return mount_point() / "backup"; }

 private:
  FatVolume() = default;

  std::filesystem::path mount_point() const { return dir_ / "volume"; }
  std::filesystem::path db_target() const { return store::tree::database_path(folder()); }

  std::string mount_image() {
    const auto image = dir_ / "fat.img";
    { std::ofstream(image.string()); }
    std::filesystem::resize_file(image, std::uintmax_t{64} << 20);
    if (std::system(("mkfs.fat -F 32 '" + image.string() + "' >/dev/null 2>&1").c_str()) != 0)
      return "mkfs.fat failed";
    std::filesystem::create_directories(mount_point());
    if (std::system(("fusefat -o rw+ '" + image.string() + "' '" + mount_point().string() +
                     "' >/dev/null 2>&1")
                        .c_str()) != 0)
      return "fusefat could not mount the image (no /dev/fuse?)";
    mounted_ = true;

    std::filesystem::create_directories(folder());
    const auto db_source = dir_ / "uploads.db";
    write_file(db_source, "");
    write_file(db_target(), "");
    if (::mount(db_source.c_str(), db_target().c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "the database file could not be bind-mounted";
    db_bound_ = true;
    return {};
  }

  TempDir dir_;
  bool mounted_ = false;
  bool db_bound_ = false;
};

}  // namespace fennimo::testing
