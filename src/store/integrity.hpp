#pragma once

// The check of a backup folder's database at service start, and its rebuild from the media
// files in the month folders when it is damaged or knows clearly fewer files than lie on disk.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/volume.hpp"
#include "store/month_scan.hpp"

namespace fennimo::store {

// The moments of a rebuild between which it can be cut short: the new database begun beside the
// old one, the old one set aside, each batch of records written, the new one complete, and the
// new one in place.
enum class RebuildStep { begun, set_aside, batch_written, complete, in_place };

// Told of each step as it is reached; a test stops the process there to see what the next start
// makes of the folder.
using RebuildWatch = std::function<void(RebuildStep)>;

// True, unless the database needed a rebuild and the rebuild could not create a new one.
// A missing file is left for the caller to create.
bool check_database_integrity(const std::filesystem::path& db_path,
                              const std::filesystem::path& folder,
                              const platform::FsNameProbe& fs_name = platform::volume_fs_name);

// Sets the database aside as uploads.db.corrupt.<unix seconds> and writes one record per stem
// of the originals in the month folders. The records are written into uploads.db.rebuilding,
// which becomes the database only once it holds all of them; a start that finds that file rebuilds
// again. False when the new database cannot be created, opened or put in place; media files are
// never touched.
bool rebuild_database_from_files(const std::filesystem::path& db_path,
                                 const std::filesystem::path& folder,
                                 const platform::FsNameProbe& fs_name = platform::volume_fs_name,
                                 const RebuildWatch& watch = {});

// The modification time of base/subdir/name (links followed) in whole Unix seconds; none when
// it cannot be read or lies before the epoch.
std::optional<std::string> file_mtime_text(const std::filesystem::path& base,
                                           std::string_view subdir, std::string_view name);

}  // namespace fennimo::store
