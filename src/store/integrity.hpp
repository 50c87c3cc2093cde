#pragma once

// The check of a backup folder's database at service start, and its rebuild from the media
// files in the month folders when it is damaged or knows clearly fewer files than lie on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/calls.hpp"
#include "store/month_scan.hpp"

namespace fennimo::store {

// True, unless the database needed a rebuild and the rebuild could not create a new one.
// A missing file is left for the caller to create.
bool check_database_integrity(const std::filesystem::path& db_path,
                              const std::filesystem::path& folder, const platform::Calls& calls);

// Sets the database aside as uploads.db.corrupt.<unix seconds> and writes one record per stem
// of the originals in the month folders. False only when the new database cannot be created or
// opened; media files are never touched.
bool rebuild_database_from_files(const std::filesystem::path& db_path,
                                 const std::filesystem::path& folder, const platform::Calls& calls);

// The modification time of base/subdir/name (links followed) in whole Unix seconds; none when
// it cannot be read or lies before the epoch.
std::optional<std::string> file_mtime_text(const std::filesystem::path& base,
                                           std::string_view subdir, std::string_view name);

}  // namespace fennimo::store
