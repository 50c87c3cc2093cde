/*
 * Thin transaction helpers over exec; commit_batch rolls back whatever a failed COMMIT left open,
 * and batch_lost reports when no transaction is open.
 */
#include "store/batched_writes.hpp"

#include "store/sqlite.hpp"

namespace fennimo::store::detail {

bool begin_batch(sqlite3* db) {
  return exec(db, "BEGIN").has_value();
}

bool commit_batch(sqlite3* db) {
  if (exec(db, "COMMIT")) return true;
  if (sqlite3_get_autocommit(db) == 0) (void)exec(db, "ROLLBACK");
  return false;
}

bool batch_lost(sqlite3* db) {
  return sqlite3_get_autocommit(db) != 0;
}

}  // namespace fennimo::store::detail
