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

// The mount that holds a path: its file-system type and its device number.
struct MountEntry {
  std::string type;
  std::string device;  // "major:minor"
};

// Parses mount table text in the /proc/self/mountinfo form; exposed for tests.
std::optional<MountEntry> mount_entry_for(std::string_view mountinfo,
                                          const std::string& canonical_path);

// The ID_FS_TYPE property of a udev database record ("E:ID_FS_TYPE=exfat"); none without one.
std::optional<std::string> fs_type_from_udev_record(std::string_view record);

}  // namespace fennimo::platform
