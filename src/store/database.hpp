#pragma once

// The database of a backup folder: connection settings, schema and its upgrade, the journal
// mode chosen by the folder's file system, and the month-folder lookup of the downloads.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/calls.hpp"
#include "store/sqlite.hpp"

namespace fennimo::store {

// Opens with the settings every database user relies on: the plain open of `open_plain`, the
// busy timeout once more, then synchronous FULL and foreign keys on.
Result<Connection> open_connection(const std::filesystem::path& db_path);

// Chooses the journal mode by the file system of the folder that holds `db_path` (DELETE with
// EXTRA synchronisation on FAT and exFAT volumes, WAL elsewhere and when the volume cannot be
// queried), then creates or upgrades both tables. The connection is closed on every path.
Status open_database(const std::filesystem::path& db_path, const platform::Calls& calls);

// The `subdir` of a record that names `file_name` as image, video or thumbnail; none when no
// record matches, the column is NULL or not text, or the database fails.
std::optional<std::string> lookup_subdir(const std::filesystem::path& db_path,
                                         std::string_view file_name);

}  // namespace fennimo::store
