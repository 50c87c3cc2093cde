#pragma once

// Removing the records whose files are gone, at service start. Media files are never touched:
// a removed record can be rebuilt from its files later.

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace fennimo::store {

// One row of `files` as the check reads it; NULL columns other than `id` read as empty.
struct ConsistencyRecord {
  std::string id;
  std::string image_path;
  std::string video_path;
  std::string compressed;
  std::string subdir;
};

// Columns 0 to 4 of the current row: id, image_path, video_path, compressed, subdir. A NULL id
// or a value that is not text fails.
[[nodiscard]] Result<ConsistencyRecord> map_consistency_row(sqlite3_stmt* row);

// Keeps a record only when its thumbnail and every original it names are regular files in the
// record's month folder (the top level when it has none), and it names at least one original.
void check_consistency(const std::filesystem::path& folder, const std::filesystem::path& db_path);

}  // namespace fennimo::store
