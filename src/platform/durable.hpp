#pragma once

// Making file-system changes survive a power cut: data first, then the folder entry.

#include <filesystem>

#include "base/error.hpp"

namespace fennimo::platform {

// fsync of an open file: its bytes are on the disk when this returns.
Status sync_file(int fd);

// fsync of a folder, so the renames and creations inside it are on the disk.
Status sync_directory(const std::filesystem::path& folder);

}  // namespace fennimo::platform
