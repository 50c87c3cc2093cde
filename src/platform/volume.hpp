#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fennimo::platform {

// The type name of the file system that holds `path` ("ext4", "vfat", "msdos", "exfat", ...),
// read from the mount table: the mount whose mount point is the longest prefix of the path's
// canonical form. A volume mounted through FUSE from a block device ("fuseblk") is named by the
// device's own file-system type as the udev database records it, when it does. None when the
// path or the mount table cannot be read.
std::optional<std::string> volume_fs_name(const std::filesystem::path& path);

// Where `volume_fs_name` reads; tests point both elsewhere.
struct VolumeTables {
  std::filesystem::path mount_table = "/proc/self/mountinfo";
  std::filesystem::path udev_data = "/run/udev/data";
};

std::optional<std::string> volume_fs_name_from(const std::filesystem::path& path,
                                               const VolumeTables& tables);

}  // namespace fennimo::platform
