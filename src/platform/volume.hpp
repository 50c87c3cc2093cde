#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fennimo::platform {

// The type name of the file system that holds `path` ("ext4", "vfat", "exfat", "fuseblk", ...),
// read from the mount table: the mount whose mount point is the longest prefix of the path's
// canonical form. None when the path or the mount table cannot be read.
std::optional<std::string> volume_fs_name(const std::filesystem::path& path);

// The same question as a replaceable function, so tests can feed any answer.
using FsNameProbe = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Parses mount table text in the /proc/self/mountinfo form; exposed for tests.
std::optional<std::string> fs_name_from_mountinfo(std::string_view mountinfo,
                                                  const std::string& canonical_path);

}  // namespace fennimo::platform
