/*
 * Makes repeatable random upload payloads from a seeded Mersenne Twister, and lists the upload
 * temp files directly inside a folder by matching the store's name prefix.
 */
#include "support/upload_files.hpp"

#include <random>

#include "store/folder_tree.hpp"

namespace fennimo::testing {

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // The cast keeps the low byte of each draw.
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

std::vector<std::string> temp_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(store::tree::temp_upload_prefix))
      names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace fennimo::testing
