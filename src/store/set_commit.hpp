#pragma once

// Staging of uploaded parts and the commit of complete sets into the month folders.

#include <filesystem>
#include <set>

#include "base/error.hpp"
#include "platform/calls.hpp"
#include "store/stem_index.hpp"
#include "store/upload_part.hpp"

namespace fennimo::store {

// What the commits of one backup folder share; one commit at a time uses it (the folder's
// commit lock).
struct CommitState {
  std::filesystem::path folder;
  const platform::Calls& calls;
  StemIndex stems;
  // The month folders this run has synced into their parent folder. One that an earlier run
  // made, or a commit that was rolled back or killed, may not be in its parent on the disk yet.
  std::set<std::filesystem::path> synced_months;
  // A recorded commit's journal that could not be removed. Until it goes no part is recorded: a
  // start would take the part's new staging row for a commit that never ended, and undo it.
  bool journal_left = false;
};

// Records a part whose file lies in staging under its staged name for the stored name the part
// was given, and when the set is complete places its files in the month folders under the names
// its parts were given and records the set in `files`. A complete set that cannot be placed or
// recorded is an error: its files are back in staging under their staged names, and a file it
// replaced is back under its name, so that the set completes when a part is sent again. The
// placed files' times are set, and the month folders synced, through the state's calls.
Status commit_part(CommitState& state, const UploadPart& part);

}  // namespace fennimo::store
