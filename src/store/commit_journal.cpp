#include "store/commit_journal.hpp"

#include <unistd.h>

#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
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

json to_json(const CommitJournal& journal) {
  json files = json::array();
  for (const auto& file : journal.files) {
    json entry{{"staged", file.staged.native()}, {"placed", file.placed.native()}};
    entry["aside"] = file.aside ? json(file.aside->native()) : json(nullptr);
    files.push_back(std::move(entry));
  }
  return json{{"id", journal.set_id}, {"subdir", journal.subdir}, {"files", std::move(files)}};
}

// The draft takes the journal's name only once it is whole and synced, so a journal that cannot
// be read is a failing disk's, not a cut write's.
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

enum class RecordState { written, not_written, unknown };

// The record stands when the set's staging row is gone and its record names the journal's month:
// the transaction that writes the one deletes the other, and no part of the set is recorded
// again while its journal is left. A database that cannot be asked cannot tell.
RecordState record_state(const fs::path& folder, const CommitJournal& journal) {
  auto db = open_connection(tree::database_path(folder));
  if (!db) return RecordState::unknown;
  auto staged = prepare_bound(db->get(), "SELECT 1 FROM staging WHERE id = ?1", journal.set_id);
  if (!staged) return RecordState::unknown;
  auto staged_row = step(staged->get());
  if (!staged_row) return RecordState::unknown;
  if (*staged_row == Step::row) return RecordState::not_written;
  auto recorded =
      prepare_bound(db->get(), "SELECT subdir FROM files WHERE id = ?1", journal.set_id);
  if (!recorded) return RecordState::unknown;
  auto recorded_row = step(recorded->get());
  if (!recorded_row) return RecordState::unknown;
  if (*recorded_row == Step::done) return RecordState::not_written;
  auto subdir = column_text(recorded->get(), 0);
  if (!subdir) return RecordState::unknown;
  return *subdir == journal.subdir ? RecordState::written : RecordState::not_written;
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
  (void)calls.files.remove(draft);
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
  (void)calls.files.remove(draft);
  if (written) written = calls.sync.directory(staging);
  return written;
}

Status remove_commit_journal(const fs::path& folder, const platform::Calls& calls) {
  if (auto removed = calls.files.remove(journal_path(folder)); !removed) return removed;
  return calls.sync.directory(tree::staging_path(folder));
}

void recover_cut_commit(const fs::path& folder, const platform::Calls& calls) {
  const fs::path staging = tree::staging_path(folder);
  const fs::path path = journal_path(folder);
  const fs::path undo = staging / tree::commit_undo_journal;
  if (!tree::lies_at(undo)) {
    if (!tree::lies_at(path)) return;
    const auto journal = read_journal(path);
    // What it names stays where it is until a start can read it.
    if (!journal) {
      log::error(log::target::server, "无法读取提交日志，保留待下次启动: path=\"{}\"",
                 path.string());
      return;
    }
    switch (record_state(folder, *journal)) {
      case RecordState::written:
        for (const auto& file : journal->files)
          if (file.aside) (void)calls.files.remove(folder / *file.aside);
        (void)remove_commit_journal(folder, calls);
        log::info(log::target::server, "中断的提交已落表，完成清理: id={}", journal->set_id);
        return;
      case RecordState::unknown:
        log::warn(log::target::server, "无法确定中断的提交是否已落表，保留其日志待下次启动: id={}",
                  journal->set_id);
        return;
      case RecordState::not_written:
        break;
    }
    // Decided once: a start that is cut while undoing goes on undoing, whatever the staging
    // table says by then.
    if (!calls.files.rename(path, undo) || !calls.sync.directory(staging)) return;
  }
  const auto journal = read_journal(undo);
  if (!journal) {
    log::error(log::target::server, "无法读取提交日志，保留待下次启动: path=\"{}\"", undo.string());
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
      if (tree::lies_at(aside)) whole = rename_logged(aside, placed, calls) && whole;
    } else if (tree::lies_at(placed)) {
      whole = rename_logged(placed, folder / it->staged, calls) && whole;
    }
  }
  for (const auto& changed : folders) {
    if (auto synced = calls.sync.directory(changed); !synced) whole = false;
  }
  // An undoing that failed stays for the next start to finish.
  if (!whole) {
    log::error(log::target::server, "回滚中断的提交未完成，保留日志待下次启动: id={}",
               journal->set_id);
    return;
  }
  (void)calls.files.remove(undo);
  (void)calls.sync.directory(staging);
  log::warn(log::target::server, "已回滚中断的提交，恢复此前的版本: id={}, 文件={}",
            journal->set_id, journal->files.size());
}

std::optional<CommitJournal> waiting_commit_journal(const fs::path& folder) {
  const fs::path staging = tree::staging_path(folder);
  if (auto undo = read_journal(staging / tree::commit_undo_journal)) return undo;
  return read_journal(journal_path(folder));
}

bool commit_journal_waiting(const fs::path& folder) {
  const fs::path staging = tree::staging_path(folder);
  return tree::lies_at(staging / tree::commit_journal_file) ||
         tree::lies_at(staging / tree::commit_undo_journal);
}

}  // namespace fennimo::store
