/*
 * Opens a fresh SQLite connection for each call, runs the SQL and closes it, so no connection is
 * held between calls. Failures become runtime_error carrying SQLite's message.
 */
#include "support/sql.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace fennimo::testing {

std::vector<Row> query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    throw std::runtime_error("cannot open " + db.string());
  }
  // Waits up to 5 seconds on a database locked by another connection before failing as busy.
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(raw);
    sqlite3_close(raw);
    throw std::runtime_error(message);
  }
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
        row.emplace_back();
      } else {
        // Every non-NULL value is read as text, so integers come back as decimal strings; the byte
        // count keeps embedded zero bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        row.emplace_back(
            std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
      }
    }
    rows.push_back(std::move(row));
  }
  // The message is copied before finalize and close, which could change or free it.
  std::string message = sqlite3_errmsg(raw);
  sqlite3_finalize(statement);
  sqlite3_close(raw);
  if (rc != SQLITE_DONE) throw std::runtime_error(message);
  return rows;
}

void execute(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(message);
}

}  // namespace fennimo::testing
