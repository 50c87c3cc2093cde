/*
 * Creates the origin, compressed and staging folders, stopping at the first that fails, and then
 * returns the database preparation's status.
 */
#include "store/preparation_entry.hpp"

#include "store/database.hpp"
#include "store/folder_tree.hpp"

namespace fennimo::store {

Status prepare_served_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& dir : {tree::origin_path(folder), tree::compressed_path(folder),
                          tree::staging_path(folder)}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec);
  }
  return open_database(tree::database_path(folder));
}

}  // namespace fennimo::store
