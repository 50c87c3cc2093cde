// A data.json of an earlier version, as whatever a disk may hold. It is imported into a folder
// prepared as a service start prepares it, on a memory file system to keep each run short.
// Checked: no crash; the database passes its integrity check; exactly the distinct non-empty
// string "Id"s of the array's objects are recorded (none when the file is not such an array).

#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "store/folder_tree.hpp"
#include "store/migrate.hpp"
#include "store/storage_init.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Made once per process and removed at its exit; never destroyed before that.
const fs::path& scratch_folder() {
  static const fs::path* const folder = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "fennimo-migrate-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    return new fs::path(pattern);
  }();
  static const int removed_at_exit = std::atexit([] {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
  });
  (void)removed_at_exit;
  return *folder;
}

// What the import must record, worked out on the whole document.
std::size_t expected_records(std::string_view text) {
  if (!fennimo::is_valid_utf8(text) || text.starts_with("\xEF")) return 0;
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_array()) return 0;
  std::set<std::string> ids;
  for (const auto& element : document) {
    if (!element.is_object()) continue;
    const auto id = element.find("Id");
    if (id != element.end() && id->is_string() && !id->get<std::string>().empty())
      ids.insert(id->get<std::string>());
  }
  return ids.size();
}

std::optional<std::string> query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<std::string> text;
  if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
    text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tree = fennimo::store::tree;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path folder = scratch_folder() / "backup";
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  static const fennimo::platform::Calls ext4 = [] {
    fennimo::platform::Calls calls = fennimo::platform::system_calls();
    calls.volume_fs_name = [](const fs::path&) { return std::optional<std::string>("ext4"); };
    return calls;
  }();
  check(fennimo::store::init_storage(folder, ext4).has_value());
  std::ofstream(folder / tree::legacy_records_file, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));

  const fs::path db_path = tree::database_path(folder);
  fennimo::store::migrate_from_json(folder, db_path);

  sqlite3* db = nullptr;
  check(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
  check(query_text(db, "PRAGMA integrity_check") == "ok");
  const auto count = query_text(db, "SELECT COUNT(*) FROM files");
  check(count == std::to_string(expected_records(text)));
  sqlite3_close(db);
  return 0;
}
