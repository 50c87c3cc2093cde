/*
 * Drops database records whose files are missing, at service start. check_consistency first reads
 * and judges every row of files through map_consistency_row and files_in_place, keeping only the
 * ids to delete. It then deletes them in transactions through BatchWriter, logging each failed
 * delete and a final count of kept and deleted records.
 */
#include "store/consistency.hpp"

#include <vector>

#include "base/log.hpp"
#include "store/batched_writes.hpp"
#include "store/folder_tree.hpp"
#include "store/sqlite.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;

bool is_regular_file_at(const fs::path& root, const std::string& subdir, const std::string& name) {
  std::error_code ec;
  // An empty subdir means the file lies directly under root.
  const fs::path path = subdir.empty() ? root / name : root / subdir / name;
  // Any filesystem error reads as absent, and a symlink counts by what it points to.
  return fs::is_regular_file(path, ec);
}

bool files_in_place(const ConsistencyRecord& r, const fs::path& origin,
                    const fs::path& compressed) {
  // For example, compressed a.jpg, image a.heic, no video and subdir m1 keep the record only when
  // the thumbnail root's m1/a.jpg and the origin root's m1/a.heic are both regular files.
  if (r.compressed.empty() || !is_regular_file_at(compressed, r.subdir, r.compressed)) return false;
  // A record naming no original at all is stale even with its thumbnail present.
  if (r.image_path.empty() && r.video_path.empty()) return false;
  if (!r.image_path.empty() && !is_regular_file_at(origin, r.subdir, r.image_path)) return false;
  if (!r.video_path.empty() && !is_regular_file_at(origin, r.subdir, r.video_path)) return false;
  return true;
}

// column_text's optional is empty on NULL, which becomes an empty string; only its error passes
// on.
Result<std::string> text_or_empty(sqlite3_stmt* row, int column) {
  auto text = column_text(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return text->value_or(std::string());
}

}  // namespace

Result<ConsistencyRecord> map_consistency_row(sqlite3_stmt* row) {
  auto id = column_text(row, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!*id) return fail("Invalid column type Null at index: 0, name: id");
  ConsistencyRecord record{std::move(**id), {}, {}, {}, {}};
  // Filled in the SELECT's column order, 1 to 4, so reordering either one breaks the mapping.
  std::string* fields[] = {&record.image_path, &record.video_path, &record.compressed,
                           &record.subdir};
  for (int column = 1; column <= 4; ++column) {
    auto text = text_or_empty(row, column);
    if (!text) return std::unexpected(std::move(text.error()));
    *fields[column - 1] = std::move(*text);
  }
  return record;
}

void check_consistency(const fs::path& folder, const fs::path& db_path) {
  const auto origin = tree::origin_path(folder);
  const auto compressed = tree::compressed_path(folder);

  auto db = open_plain(db_path);
  if (!db) {
    log::error(log::target::consistency, "一致性检查打开数据库失败: {}", db.error().message);
    return;
  }

  // Every row is read, and judged, before anything is deleted: a row that cannot be read
  // stops the check with the table untouched. Only the ids to delete are kept.
  int kept = 0;
  std::vector<std::string> stale;
  {
    auto select =
        prepare(db->get(), "SELECT id, image_path, video_path, compressed, subdir FROM files");
    if (!select) {
      log::error(log::target::consistency, "一致性检查查询失败: {}", select.error().message);
      return;
    }
    for (;;) {
      auto row = step(select->get());
      if (!row) {
        log::error(log::target::consistency, "一致性检查读取失败: {}", row.error().message);
        return;
      }
      if (*row == Step::done) break;
      auto record = map_consistency_row(select->get());
      if (!record) {
        log::error(log::target::consistency, "一致性检查读取失败: {}", record.error().message);
        return;
      }
      if (files_in_place(*record, origin, compressed))
        ++kept;
      else
        stale.push_back(std::move(record->id));
    }
  }

  int deleted = 0;
  // Prepared once for all deletes; if preparing failed, each id is reported as failed with that
  // error.
  auto remove = prepare(db->get(), "DELETE FROM files WHERE id = ?");
  auto write = [&](const std::string& id) -> Status {
    if (!remove) return std::unexpected(remove.error());
    // run_again must leave the statement reset for the next id, as write_batch requires.
    return run_again(remove->get(), id);
  };
  auto report = [&](const std::string& id, const Status& outcome) {
    if (outcome) {
      log::debug(log::target::consistency, "删除不完整数据库记录（文件已保留）: {}", id);
      ++deleted;
    } else {
      log::error(log::target::consistency, "删除记录失败 {}: {}", id, outcome.error().message);
    }
  };
  // Deletes go 1000 per transaction, so 2500 stale ids make two batches from add and 500 from
  // flush.
  BatchWriter<std::string, decltype(write), decltype(report)> writer(db->get(), write, report);
  for (auto& id : stale) writer.add(std::move(id));
  writer.flush();

  log::info(log::target::consistency,
            "数据一致性检查完成，保留 {} 条记录，删除 {} 条不完整记录（文件未删除）", kept,
            deleted);
}

}  // namespace fennimo::store
