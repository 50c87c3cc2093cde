#pragma once

// A thin owner of SQLite connections and statements that reports failures as values.

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace fennimo::store {

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

inline constexpr int busy_timeout_ms = 5000;

// The message SQLite holds for the connection's last failure.
Error sqlite_error(sqlite3* db);

// Whether the failure is another connection's lock (busy or locked), which says nothing about
// the state of the file.
bool is_busy(const Error& error);

// Opens with READWRITE, CREATE, URI and NOMUTEX, extended result codes on and the busy timeout
// set: every open of the system begins this way. A path without a UTF-8 form or holding a NUL
// opens nothing.
Result<Connection> open_plain(const std::filesystem::path& path);

Status exec(sqlite3* db, const char* sql);

Result<Statement> prepare(sqlite3* db, std::string_view sql);

Status bind_text(sqlite3_stmt* statement, int index, std::string_view text);
Status bind_int64(sqlite3_stmt* statement, int index, std::int64_t value);
Status bind_null(sqlite3_stmt* statement, int index);

namespace detail {
template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <typename T>
Status bind_one(sqlite3_stmt* statement, int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return bind_null(statement, index);
  } else if constexpr (is_optional<T>) {
    if (value) return bind_one(statement, index, *value);
    return bind_null(statement, index);
  } else if constexpr (std::integral<T>) {
    return bind_int64(statement, index, static_cast<std::int64_t>(value));
  } else {
    return bind_text(statement, index, std::string_view(value));
  }
}
}  // namespace detail

// Binds ?1, ?2, ... in order: text (anything a string_view is made from), integers, an optional
// of either (none binds NULL), or std::nullopt for NULL. Stops at the first failure.
template <typename... Values>
Status bind_all(sqlite3_stmt* statement, const Values&... values) {
  (void)statement;  // unused when there is nothing to bind
  Status bound;
  int index = 0;
  ((bound = bound ? detail::bind_one(statement, ++index, values) : bound), ...);
  return bound;
}

// Prepares `sql` with `values` bound.
template <typename... Values>
Result<Statement> prepare_bound(sqlite3* db, std::string_view sql, const Values&... values) {
  auto statement = prepare(db, sql);
  if (!statement) return statement;
  if (auto bound = bind_all(statement->get(), values...); !bound)
    return std::unexpected(std::move(bound.error()));
  return statement;
}

enum class Step { row, done };
Result<Step> step(sqlite3_stmt* statement);

// Prepares `sql` with `values` bound and steps to its first row, where the statement is left
// for the columns to be read. No row is the error "Query returned no rows".
template <typename... Values>
Result<Statement> query_one(sqlite3* db, std::string_view sql, const Values&... values) {
  auto statement = prepare_bound(db, sql, values...);
  if (!statement) return statement;
  auto row = step(statement->get());
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row != Step::row) return fail("Query returned no rows");
  return statement;
}

// Column value as optional text; none for NULL. A number or blob is an error, as is text that is
// not valid UTF-8, so callers that need strict text can rely on it.
Result<std::optional<std::string>> column_text(sqlite3_stmt* statement, int column);

// Column value as an integer; any other type is an error.
Result<std::int64_t> column_int64(sqlite3_stmt* statement, int column);

// The integer in the first column of the first row of `sql`.
Result<std::int64_t> query_int64(sqlite3* db, std::string_view sql);

// Runs a statement that returns no rows to completion.
Status run(sqlite3_stmt* statement);

// Prepares `sql`, binds `values` and runs it to completion.
template <typename... Values>
Status run(sqlite3* db, std::string_view sql, const Values&... values) {
  auto statement = prepare_bound(db, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return run(statement->get());
}

// Runs a prepared statement again with new `values`, leaving it reset for the next use, as
// statements reused row after row are.
template <typename... Values>
Status run_again(sqlite3_stmt* statement, const Values&... values) {
  sqlite3_reset(statement);
  Status done = bind_all(statement, values...);
  if (done) done = run(statement);
  sqlite3_reset(statement);
  return done;
}

// Whether the connection is inside a transaction. SQLite ends one by itself when a statement
// fails with an I/O error, a full disk and the like.
bool in_transaction(sqlite3* db);

// A transaction that rolls back when it goes out of scope without `commit`.
class Transaction {
 public:
  // BEGIN takes the write lock at the first write; BEGIN IMMEDIATE at once, so that a
  // transaction that reads before it writes cannot fail at the write for another's lock.
  enum class Lock { deferred, immediate };

  static Result<Transaction> begin(sqlite3* db, Lock lock = Lock::deferred);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // On failure the transaction stays open, and rolls back when it goes out of scope.
  Status commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // none once committed
};

}  // namespace fennimo::store
