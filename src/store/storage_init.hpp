#pragma once

// Preparing a backup folder at service start: its folders, the check and possible rebuild of
// its database, the schema, and the removal of unfinished uploads and their temporary files.

#include <filesystem>

#include "base/error.hpp"
#include "platform/calls.hpp"
#include "store/month_scan.hpp"

namespace fennimo::store {

// Fails only when `origin`, `compressed` or `staging` cannot be created (with the system's
// message and code); a database that cannot be prepared is logged and the start goes on. The
// month folders are listed once, after the replaced files are put back; that listing is
// returned for the steps of the start that follow.
[[nodiscard]] Result<FolderListing> init_storage(const std::filesystem::path& folder,
                                                 const platform::Calls& calls);

// Forgets every staged part: the rows of `staging` and the files in the staging folder.
// Sub-folders stay; nothing is reported.
void clear_staging(const std::filesystem::path& folder);

// Puts back the month-folder files that a commit had renamed aside to replace them and that a
// killed process left under their second name; a second name beside a file that is in place is
// removed. Runs before anything counts or lists the month folders.
void restore_replaced_files(const std::filesystem::path& folder, const platform::FileCalls& files);

// Removes the temporary files of uploads at the top of the folder. A folder is prepared before
// it is served and at most once per run, so these were left by a process that ended in the
// middle of an upload. Nothing else is touched.
void remove_left_over_uploads(const std::filesystem::path& folder);

}  // namespace fennimo::store
