#pragma once

// Making file-system changes survive a power cut. The syncs themselves are platform calls
// (calls.hpp), so that a test can make any of them fail; this is the hint that goes before them.

#include <cstdint>

namespace fennimo::platform {

// Starts writing the byte range of an open file to the disk without waiting for it, so that a
// later sync of the file has less left to do. A failure changes nothing and is not reported.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

}  // namespace fennimo::platform
