#pragma once

// Another program's hold on a database file: a connection of its own that keeps an exclusive
// lock until it is released, so every other connection meets SQLite's busy error.

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace fennimo::testing {

class DatabaseLock {
 public:
  explicit DatabaseLock(const std::filesystem::path& db) {
    if (sqlite3_open(db.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open");
    // The locking mode keeps readers out of a WAL database too, where a plain exclusive
    // transaction would only keep out other writers; the write takes the lock at once.
    run("PRAGMA locking_mode = EXCLUSIVE");
    run("BEGIN EXCLUSIVE");
    run("CREATE TABLE IF NOT EXISTS held_by_another_program (x)");
  }
  ~DatabaseLock() { release(); }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // Ends the other program's transaction without a change and lets go of the file.
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  void run(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error("cannot lock: " + text);
    }
  }

  sqlite3* db_ = nullptr;
};

}  // namespace fennimo::testing
