#pragma once

// The check of a backup folder's database at service start, and its rebuild from the media
// files in the month folders when it is damaged or knows clearly fewer files than lie on disk.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/calls.hpp"
#include "store/month_scan.hpp"

namespace fennimo::store {

// The moments of a rebuild between which it can be cut short: the new database begun beside the
// old one, its tables made, each batch of records written, the new one complete and on the disk,
// the old one set aside, and the new one in place.
enum class RebuildStep { begun, schema_made, batch_written, complete, set_aside, in_place };

// Told of each step as it is reached; a test stops the process there to see what the next start
// makes of the folder, or changes the folder there to see a step fail.
using RebuildWatch = std::function<void(RebuildStep)>;

// True, unless the database needed a rebuild and the rebuild was not taken. A missing file is
// left for the caller to create. `listing` is what lies in the month folders of `folder` now: the
// record count compares with it, and a rebuild makes its records from it.
bool check_database_integrity(const std::filesystem::path& db_path,
                              const std::filesystem::path& folder, const FolderListing& listing,
                              const platform::Calls& calls);

// Writes one record per stem and month folder of the originals in `listing` into
// uploads.db.rebuilding, and only once all of them are in it and it is on the disk sets the
// database aside as uploads.db.corrupt.<unix seconds> and puts the new one in its place; a start
// that finds uploads.db.rebuilding rebuilds again. False when the rebuild is not taken: the new
// database could not be created, a record could not be written, the old one could not be moved
// aside (it then stays, untouched), or the new one could not be put in place. Media files are
// never touched.
bool rebuild_database_from_files(const std::filesystem::path& db_path,
                                 const std::filesystem::path& folder, const FolderListing& listing,
                                 const platform::Calls& calls, const RebuildWatch& watch = {});

// The modification time of base/subdir/name (links followed) in whole Unix seconds; none when
// it cannot be read or lies before the epoch.
std::optional<std::string> file_mtime_text(const std::filesystem::path& base,
                                           std::string_view subdir, std::string_view name);

}  // namespace fennimo::store
