#pragma once

// Making file-system changes survive a power cut: data first, then the folder entry.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace fennimo::platform {

// fsync of an open file: its bytes are on the disk when this returns.
Status sync_file(int fd);

// Starts writing the byte range of an open file to the disk without waiting for it, so that a
// later sync_file has less left to do. A failure changes nothing and is not reported.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// fsync of a folder, so the renames and creations inside it are on the disk.
Status sync_directory(const std::filesystem::path& folder);

}  // namespace fennimo::platform
