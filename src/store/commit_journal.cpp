#include "store/commit_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/unique_fd.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path journal_path(const fs::path& folder) {
  return tree::staging_path(folder) / tree::commit_journal_file;
}

bool lies_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

json to_json(const CommitJournal& journal) {
  json files = json::array();
  for (const auto& file : journal.files) {
    json entry{{"staged", file.staged.native()}, {"placed", file.placed.native()}};
    entry["aside"] = file.aside ? json(file.aside->native()) : json(nullptr);
    files.push_back(std::move(entry));
  }
  return json{{"id", journal.set_id}, {"subdir", journal.subdir}, {"files", std::move(files)}};
}

// A journal that cannot be read whole is one whose draft never took its name: nothing was moved.
std::optional<CommitJournal> read_journal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const json parsed = json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  try {
    CommitJournal journal{
        parsed.at("id").get<std::string>(), parsed.at("subdir").get<std::string>(), {}};
    for (const auto& entry : parsed.at("files")) {
      JournalFile file{entry.at("staged").get<std::string>(), entry.at("placed").get<std::string>(),
                       std::nullopt};
      if (const auto& aside = entry.at("aside"); !aside.is_null())
        file.aside = aside.get<std::string>();
      journal.files.push_back(std::move(file));
    }
    return journal;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The record stands when the set's staging row is gone and its record names the journal's month:
// the transaction that writes the one deletes the other. A database that cannot tell undoes the
// commit, which leaves the previous version whole either way.
bool record_written(const fs::path& folder, const CommitJournal& journal) {
  auto db = open_connection(tree::database_path(folder));
  if (!db) return false;
  auto staged = prepare_bound(db->get(), "SELECT 1 FROM staging WHERE id = ?1", journal.set_id);
  if (!staged) return false;
  auto staged_row = step(staged->get());
  if (!staged_row || *staged_row == Step::row) return false;
  auto recorded = query_one(db->get(), "SELECT subdir FROM files WHERE id = ?1", journal.set_id);
  if (!recorded) return false;
  auto subdir = column_text(recorded->get(), 0);
  return subdir && *subdir == journal.subdir;
}

Status rename_logged(const fs::path& from, const fs::path& to, const platform::Calls& calls) {
  auto renamed = calls.files.rename(from, to);
  if (!renamed)
    log::error(log::target::server, "回滚中断的提交时移动文件失败: path=\"{}\", err={}",
               from.string(), renamed.error().message);
  return renamed;
}

}  // namespace

Status write_commit_journal(const fs::path& folder, const CommitJournal& journal,
                            const platform::Calls& calls) {
  const fs::path staging = tree::staging_path(folder);
  const fs::path draft = staging / tree::commit_journal_draft;
  (void)::unlink(draft.c_str());
  auto created = calls.files.create(draft);
  if (!created) return std::unexpected(std::move(created.error()));
  platform::UniqueFd fd(*created);
  const std::string text = to_json(journal).dump(-1, ' ', false, json::error_handler_t::replace);
  Status written = calls.files.write(fd.get(), text);
  if (written) written = calls.sync.file(fd.get());
  if (written && ::close(fd.release()) != 0) written = fail(os_error());
  // One waiting to be put right is never overwritten. Commits are one at a time, so looking
  // first is enough, and a rename works on volumes without hard links.
  if (written && commit_journal_waiting(folder))
    written = fail("a commit journal is waiting to be put right");
  if (written) written = calls.files.rename(draft, journal_path(folder));
  (void)::unlink(draft.c_str());
  if (written) written = calls.sync.directory(staging);
  return written;
}

Status remove_commit_journal(const fs::path& folder, const platform::Calls& calls) {
  if (::unlink(journal_path(folder).c_str()) != 0 && errno != ENOENT) return fail(os_error());
  return calls.sync.directory(tree::staging_path(folder));
}

void recover_cut_commit(const fs::path& folder, const platform::Calls& calls) {
  const fs::path staging = tree::staging_path(folder);
  const fs::path path = journal_path(folder);
  const fs::path undo = staging / tree::commit_undo_journal;
  if (!lies_at(undo)) {
    if (!lies_at(path)) return;
    const auto journal = read_journal(path);
    if (!journal) {
      (void)remove_commit_journal(folder, calls);
      return;
    }
    if (record_written(folder, *journal)) {
      for (const auto& file : journal->files)
        if (file.aside) (void)::unlink((folder / *file.aside).c_str());
      (void)remove_commit_journal(folder, calls);
      log::info(log::target::server, "中断的提交已落表，完成清理: id={}", journal->set_id);
      return;
    }
    // Decided once: a start that is cut while undoing goes on undoing, whatever the staging
    // table says by then.
    if (!calls.files.rename(path, undo) || !calls.sync.directory(staging)) return;
  }
  const auto journal = read_journal(undo);
  if (!journal) {
    (void)::unlink(undo.c_str());
    return;
  }

  // Undone in the reverse order of the moves. A file that was in the way comes back under its
  // name from its second name, over whatever the commit had put there; a new file goes back to
  // staging, whose clearing follows.
  bool whole = true;
  std::set<fs::path> folders{staging};
  for (auto it = journal->files.rbegin(); it != journal->files.rend(); ++it) {
    const fs::path placed = folder / it->placed;
    folders.insert(placed.parent_path());
    if (it->aside) {
      const fs::path aside = folder / *it->aside;
      if (lies_at(aside)) whole = rename_logged(aside, placed, calls) && whole;
    } else if (lies_at(placed)) {
      whole = rename_logged(placed, folder / it->staged, calls) && whole;
    }
  }
  for (const auto& changed : folders) {
    if (auto synced = calls.sync.directory(changed); !synced) whole = false;
  }
  // An undoing that failed stays for the next start to finish.
  if (whole) {
    (void)::unlink(undo.c_str());
    (void)calls.sync.directory(staging);
  }
  log::warn(log::target::server, "已回滚中断的提交，恢复此前的版本: id={}, 文件={}",
            journal->set_id, journal->files.size());
}

bool commit_journal_waiting(const fs::path& folder) {
  const fs::path staging = tree::staging_path(folder);
  return lies_at(staging / tree::commit_journal_file) ||
         lies_at(staging / tree::commit_undo_journal);
}

}  // namespace fennimo::store
