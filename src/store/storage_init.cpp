#include "store/storage_init.hpp"

#include <unistd.h>

#include "base/log.hpp"
#include "store/commit_journal.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "store/integrity.hpp"

namespace fennimo::store {

namespace fs = std::filesystem;

Result<FolderListing> init_storage(const fs::path& folder, const platform::Calls& calls) {
  for (const auto& dir :
       {tree::origin_path(folder), tree::compressed_path(folder), tree::staging_path(folder)}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec);
  }

  recover_cut_commit(folder, calls);
  // Second names beside files are a finished commit's left-overs, unless a journal that could not
  // be put right says otherwise.
  if (!commit_journal_waiting(folder)) restore_replaced_files(folder, calls.files);
  FolderListing listing = list_month_files(folder);
  const auto db = tree::database_path(folder);
  (void)check_database_integrity(db, folder, listing, calls);
  if (auto opened = open_database(db, calls); !opened)
    log::error(log::target::server, "数据库初始化失败: {}", opened.error().message);
  clear_staging(folder);
  remove_left_over_uploads(folder);
  return listing;
}

void clear_staging(const fs::path& folder) {
  // A journal that could not be put right keeps what it names, the second names of replaced
  // files among them, until a later start can.
  const bool journal_waiting = commit_journal_waiting(folder);
  if (auto db = open_connection(tree::database_path(folder)))
    (void)exec(db->get(), "DELETE FROM staging");

  std::error_code ec;
  fs::directory_iterator entries(tree::staging_path(folder), ec);
  if (ec) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return;
    const std::string name = entries->path().filename().string();
    if (journal_waiting && (name.starts_with(tree::commit_journal_file) ||
                            name.starts_with(tree::replaced_file_prefix)))
      continue;
    // unlink, not remove: a sub-folder is not a staged part and stays.
    (void)::unlink(entries->path().c_str());
  }
}

void restore_replaced_files(const fs::path& folder, const platform::FileCalls& files) {
  for (const auto& base : {tree::origin_path(folder), tree::compressed_path(folder)}) {
    std::error_code ec;
    for (fs::directory_iterator months(base, ec), end; !ec && months != end; months.increment(ec)) {
      std::error_code month_error;
      if (!months->is_directory(month_error)) continue;
      fs::directory_iterator entries(months->path(), month_error);
      for (const fs::directory_iterator last; !month_error && entries != last;
           entries.increment(month_error)) {
        const std::string name = entries->path().filename().string();
        if (!name.starts_with(tree::replaced_file_prefix)) continue;
        const fs::path aside = entries->path();
        const fs::path file = aside.parent_path() / name.substr(tree::replaced_file_prefix.size());
        std::error_code step;
        if (fs::exists(file, step) || step) {
          // The commit had put its own file in place: the second name is the same set's old copy.
          if (!step) (void)::unlink(aside.c_str());
          continue;
        }
        if (auto restored = files.rename(aside, file); !restored)
          log::error(log::target::server, "恢复被替换的文件失败，文件保留原处: path=\"{}\", err={}",
                     aside.string(), os_error_text(restored.error()));
        else
          log::warn(log::target::server, "已恢复提交中断时移开的文件: path=\"{}\"", file.string());
      }
    }
  }
}

void remove_left_over_uploads(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return;
    if (!entries->path().filename().string().starts_with(tree::temp_upload_prefix)) continue;
    std::error_code type_error;
    if (entries->symlink_status(type_error).type() != fs::file_type::regular) continue;
    (void)::unlink(entries->path().c_str());
  }
}

}  // namespace fennimo::store
