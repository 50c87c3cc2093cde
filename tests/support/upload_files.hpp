#pragma once

// Test data for uploads and what an upload leaves behind.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace fennimo::testing {

// `size` bytes that do not compress, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

// The names of the upload temp files in `folder`.
std::vector<std::string> temp_files(const std::filesystem::path& folder);

}  // namespace fennimo::testing
