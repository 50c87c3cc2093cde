#include "store/migrate.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "store/batched_writes.hpp"
#include "store/folder_tree.hpp"
#include "store/sqlite.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result<File> open_for_reading(const fs::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(os_error());
  return file;
}

// The file is read as text first, in chunks, so that bytes that are not UTF-8 are reported as
// a read failure rather than as whatever the parser makes of them.
Status check_utf8_text(const fs::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::array<char, std::size_t{64} * 1024> buffer;
  std::size_t carried = 0;  // bytes of a sequence cut by the chunk boundary
  for (;;) {
    const std::size_t got =
        std::fread(buffer.data() + carried, 1, buffer.size() - carried, file->get());
    if (std::ferror(file->get())) return fail(os_error());
    const std::size_t size = carried + got;
    if (got == 0) {
      if (carried != 0) return fail("stream did not contain valid UTF-8");
      return {};
    }
    const std::size_t cut = utf8_complete_length(std::string_view(buffer.data(), size));
    if (!is_valid_utf8(std::string_view(buffer.data(), cut)))
      return fail("stream did not contain valid UTF-8");
    carried = size - cut;
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(cut),
              buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.begin());
  }
}

// Reads the top-level array element by element, so the file is never held as a whole: each
// object element with a non-empty string "Id" is handed on as it completes.
class LegacyRecordReader {
 public:
  using OnRecord = std::function<void(LegacyRecord&&)>;

  explicit LegacyRecordReader(OnRecord on_record) : on_record_(std::move(on_record)) {}

  std::size_t elements() const { return elements_; }
  const std::string& error() const { return error_; }

  bool null() { return value(nullptr); }
  bool boolean(bool) { return value(nullptr); }
  bool number_integer(json::number_integer_t) { return value(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return value(nullptr); }
  bool string(std::string& text) { return value(&text); }
  bool binary(json::binary_t&) { return value(nullptr); }

  bool start_object(std::size_t) {
    if (depth_ == 0) return not_an_array();
    if (depth_ == 1) {
      ++elements_;
      in_object_element_ = true;
      fields_ = {};
    } else {
      value_is_not_text();
    }
    ++depth_;
    return true;
  }

  bool key(std::string& name) {
    if (depth_ == 2 && in_object_element_) field_ = field_for(name);
    return true;
  }

  bool end_object() {
    --depth_;
    if (depth_ == 1 && in_object_element_) {
      in_object_element_ = false;
      finish_element();
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (depth_ == 1) {
      ++elements_;
      in_object_element_ = false;
    } else if (depth_ > 1) {
      value_is_not_text();
    }
    ++depth_;
    return true;
  }

  bool end_array() {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  enum Field { id, origin_type, image_path, video_path, video_time, compressed, field_count };

  bool value(const std::string* text) {
    if (depth_ == 0) return not_an_array();
    if (depth_ == 1) {
      ++elements_;
    } else if (depth_ == 2 && in_object_element_ && field_ != nullptr) {
      // A repeated key counts with its last value, as a JSON object map keeps it.
      *field_ = text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
      field_ = nullptr;
    }
    return true;
  }

  void value_is_not_text() {
    if (depth_ == 2 && in_object_element_ && field_ != nullptr) {
      field_->reset();
      field_ = nullptr;
    }
  }

  bool not_an_array() {
    error_ = "invalid type: expected a JSON array at the top level";
    return false;
  }

  std::optional<std::string>* field_for(const std::string& name) {
    static constexpr std::array<std::string_view, field_count> keys{
        "Id", "originType", "imagePath", "videoPath", "videoTime", "compressed"};
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (name == keys[i]) return &fields_[i];
    return nullptr;
  }

  void finish_element() {
    if (!on_record_ || !fields_[id] || fields_[id]->empty()) return;
    auto text = [&](Field f) { return std::move(fields_[f]).value_or(std::string()); };
    on_record_(LegacyRecord{text(id), text(origin_type), text(image_path), text(video_path),
                            text(video_time), text(compressed)});
  }

  OnRecord on_record_;
  std::size_t depth_ = 0;
  bool in_object_element_ = false;
  std::array<std::optional<std::string>, field_count> fields_;
  std::optional<std::string>* field_ = nullptr;
  std::size_t elements_ = 0;
  std::string error_;
};

// One pass of the parser over the file; the number of top-level elements, or the parser's
// message.
Result<std::size_t> read_records(const fs::path& path, LegacyRecordReader::OnRecord on_record) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // A byte-order mark is not JSON; the parser would skip it silently.
  if (std::fgetc(file->get()) == 0xEF) return fail("expected value at line 1 column 1");
  std::rewind(file->get());
  LegacyRecordReader reader(std::move(on_record));
  try {
    if (!json::sax_parse(file->get(), &reader)) return fail(reader.error());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return reader.elements();
}

Status insert_legacy(sqlite3_stmt* insert, const LegacyRecord& r) {
  return run_again(insert, r.id, r.origin_type, r.image_path, r.video_path, r.video_time,
                   r.compressed);
}

}  // namespace

void migrate_from_json(const fs::path& folder, const fs::path& db_path) {
  const fs::path source = folder / tree::legacy_records_file;
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    log::info(log::target::migrate, "未找到 data.json，跳过数据迁移");
    return;
  }

  if (auto text = check_utf8_text(source); !text) {
    log::error(log::target::migrate, "读取 data.json 失败: {}", os_error_text(text.error()));
    return;
  }
  auto elements = read_records(source, nullptr);
  if (!elements) {
    log::error(log::target::migrate, "解析 data.json 失败: {}", elements.error().message);
    return;
  }
  if (*elements == 0) {
    log::info(log::target::migrate, "data.json 为空，跳过数据迁移");
    return;
  }

  auto db = open_plain(db_path);
  if (!db) {
    log::error(log::target::migrate, "打开数据库失败: {}", db.error().message);
    return;
  }
  // An unknown count is not an empty table: on a database that is busy, or damaged, the
  // import would replace existing records with the older file's, losing their month folder
  // and file date.
  const auto existing = query_int64(db->get(), "SELECT COUNT(*) FROM files");
  if (!existing) {
    log::error(log::target::migrate, "读取记录数失败: {}", existing.error().message);
    return;
  }
  if (*existing > 0) {
    log::info(log::target::migrate, "数据库已有 {} 条记录，跳过数据迁移", *existing);
    return;
  }

  std::int32_t imported = 0;
  {
    auto insert = prepare(db->get(),
                          "INSERT OR REPLACE INTO files\n"
                          "             (id, origin_type, image_path, video_path, video_time, "
                          "compressed)\n"
                          "             VALUES (?, ?, ?, ?, ?, ?)");
    auto write = [&](const LegacyRecord& record) -> Status {
      if (!insert) return std::unexpected(insert.error());
      return insert_legacy(insert->get(), record);
    };
    auto report = [&](const LegacyRecord& record, const Status& outcome) {
      if (outcome)
        ++imported;
      else
        log::error(log::target::migrate, "迁移记录失败 {}: {}", record.id, outcome.error().message);
    };
    BatchWriter<LegacyRecord, decltype(write), decltype(report)> writer(db->get(), write, report);
    // The file parsed a moment ago; should it have changed since, the elements read up to the
    // change are imported.
    (void)read_records(source, [&](LegacyRecord&& record) { writer.add(std::move(record)); });
    writer.flush();
  }
  log::info(log::target::migrate, "成功从 JSON 迁移 {} 条记录到 SQLite", imported);

  const fs::path backup = folder / tree::legacy_records_backup;
  std::error_code ec;
  fs::copy_file(source, backup, fs::copy_options::overwrite_existing, ec);
  if (ec)
    log::warn(log::target::migrate, "备份 data.json 失败: {}", os_error_text(ec));
  else
    log::info(log::target::migrate, "已备份原 JSON 文件到: {}", backup.string());
}

}  // namespace fennimo::store
