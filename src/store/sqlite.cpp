/*
 * Wraps the SQLite C API, turning its result codes into Error values that carry the message and
 * the extended code. open_plain opens a connection with extended codes and a busy timeout;
 * prepare, the bind functions, step and run drive one statement; column_text and column_int64 read
 * values under strict type checks. Transaction begins with BEGIN or BEGIN IMMEDIATE and rolls back
 * in its destructor unless commit succeeded. Errors of a statement are read from its connection,
 * so they describe that connection's latest call.
 */
#include "store/sqlite.hpp"

#include "base/utf8.hpp"

namespace fennimo::store {

Error sqlite_error(sqlite3* db) {
  // A null handle is what sqlite3_open_v2 leaves when it cannot allocate one, hence the
  // out-of-memory message and SQLITE_NOMEM.
  const char* text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return Error{text != nullptr ? text : "unknown database error",
               db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM};
}

bool is_busy(const Error& error) {
  // Extended codes keep the primary code in the low 8 bits, so codes such as SQLITE_BUSY_SNAPSHOT
  // or SQLITE_LOCKED_SHAREDCACHE count as busy too.
  const int primary = error.database_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Result<Connection> open_plain(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() would stop at an embedded NUL and name another file, so such a path is refused; SQLite
  // takes file names as UTF-8.
  if (native.find('\0') != std::string::npos) return fail("path holds a NUL character");
  if (!is_valid_utf8(native)) return fail("path is not valid UTF-8");

  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
  // Wrapped before rc is checked, since sqlite3_open_v2 can hand back a handle even on failure,
  // and that handle holds the error message read next.
  Connection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.get()));
  // Errors then carry extended codes, which is_busy masks down.
  sqlite3_extended_result_codes(db.get(), 1);
  // With the timeout a locked database is retried for busy_timeout_ms before SQLITE_BUSY comes
  // back.
  if (sqlite3_busy_timeout(db.get(), busy_timeout_ms) != SQLITE_OK)
    return std::unexpected(sqlite_error(db.get()));
  return db;
}

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error error = sqlite_error(db);
    // The message sqlite3_exec wrote is preferred over sqlite3_errmsg, and it is freed with
    // sqlite3_free either way.
    if (message != nullptr) error.message = message;
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(sqlite_error(db));
  }
  // SQL holding only whitespace or comments prepares without error but yields no statement, so it
  // is refused; only the first statement is prepared and the rest of sql is ignored.
  if (raw == nullptr) return fail("empty statement");
  return Statement(raw);
}

Status bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so text need not outlive the call, and the
  // explicit length means no NUL terminator is needed.
  if (sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(sqlite_error(sqlite3_db_handle(statement)));
  return {};
}

Status bind_int64(sqlite3_stmt* statement, int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement, index, value) != SQLITE_OK)
    return std::unexpected(sqlite_error(sqlite3_db_handle(statement)));
  return {};
}

Status bind_null(sqlite3_stmt* statement, int index) {
  if (sqlite3_bind_null(statement, index) != SQLITE_OK)
    return std::unexpected(sqlite_error(sqlite3_db_handle(statement)));
  return {};
}

Result<Step> step(sqlite3_stmt* statement) {
  switch (sqlite3_step(statement)) {
    case SQLITE_ROW:
      return Step::row;
    case SQLITE_DONE:
      return Step::done;
    default:
      return std::unexpected(sqlite_error(sqlite3_db_handle(statement)));
  }
}

// Steps until done, discarding any rows, and stops at the first error.
Status run(sqlite3_stmt* statement) {
  for (;;) {
    auto result = step(statement);
    if (!result) return std::unexpected(std::move(result.error()));
    if (*result == Step::done) return {};
  }
}

Result<std::optional<std::string>> column_text(sqlite3_stmt* statement, int column) {
  // A NULL value gives an empty optional; any other non-text type, integers included, is refused
  // rather than converted.
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return std::optional<std::string>{};
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      std::string text(data != nullptr ? data : "", size);
      if (!is_valid_utf8(text))
        return fail("Invalid UTF-8 text at column index: " + std::to_string(column));
      return std::optional<std::string>(std::move(text));
    }
    default:
      return fail("Invalid column type at index: " + std::to_string(column) + ", expected text");
  }
}

Result<std::int64_t> column_int64(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_INTEGER)
    return fail("Invalid column type at index: " + std::to_string(column) + ", expected integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
}

Result<std::int64_t> query_int64(sqlite3* db, std::string_view sql) {
  auto statement = query_one(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return column_int64(statement->get(), 0);
}

bool in_transaction(sqlite3* db) {
  // SQLite is in autocommit mode exactly when no transaction is open.
  return sqlite3_get_autocommit(db) == 0;
}

Result<Transaction> Transaction::begin(sqlite3* db, Lock lock) {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy error surfaces here instead of at the
  // first write inside the transaction.
  if (auto begun = exec(db, lock == Lock::immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !begun)
    return std::unexpected(std::move(begun.error()));
  return Transaction(db);
}

Transaction::~Transaction() {
  // A transaction that SQLite has already ended has nothing left to roll back.
  if (db_ != nullptr && in_transaction(db_)) (void)exec(db_, "ROLLBACK");
}

Status Transaction::commit() {
  if (db_ == nullptr) return fail("transaction already committed");
  if (auto done = exec(db_, "COMMIT"); !done) return done;
  // Cleared only after COMMIT succeeds, so a commit that fails, for instance while busy, can be
  // called again or is rolled back by the destructor.
  db_ = nullptr;
  return {};
}

}  // namespace fennimo::store
