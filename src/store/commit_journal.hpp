#pragma once

// The journal of a commit that replaces files of a set sent again. A resend is stored whole or
// not at all: the journal is on the disk before the first file is moved, and a start that finds
// it either finishes the commit (its record was written) or puts the previous version back, every
// replaced file and none of the new ones.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/calls.hpp"

namespace fennimo::store {

// One file of the commit, paths relative to the backup folder.
struct JournalFile {
  std::filesystem::path staged;  // where it waits
  std::filesystem::path placed;  // where it goes
  // The second name of the file it replaces there, kept until the record is written.
  std::optional<std::filesystem::path> aside;
};

struct CommitJournal {
  std::string set_id;
  std::string subdir;
  std::vector<JournalFile> files;
};

// Writes the journal into `folder`/staging and syncs it and its name. Fails when one is there
// already: the commit it belongs to has not been put right yet.
Status write_commit_journal(const std::filesystem::path& folder, const CommitJournal& journal,
                            const platform::Calls& calls);

// Removes the journal and syncs the staging folder, so that no later start undoes the commit.
Status remove_commit_journal(const std::filesystem::path& folder, const platform::Calls& calls);

// At a service start, before the staging area is cleared: a commit that a journal names is
// finished when its record stands (the record names its month and its staging row is gone), and
// otherwise undone, the replaced files back under their names and the new ones moved back to
// staging. Logs what it did.
void recover_cut_commit(const std::filesystem::path& folder, const platform::Calls& calls);

// The journal still waiting in staging that can be read, undone or not.
std::optional<CommitJournal> waiting_commit_journal(const std::filesystem::path& folder);

// Whether a journal is still waiting in staging: its commit could not be put right, and what it
// names must stay until a later start can.
bool commit_journal_waiting(const std::filesystem::path& folder);

}  // namespace fennimo::store
