#pragma once

// A thin owner of SQLite connections and statements that reports failures as values.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
Status bind_optional_text(sqlite3_stmt* statement, int index,
                          const std::optional<std::string>& text);

enum class Step { row, done };
Result<Step> step(sqlite3_stmt* statement);

// Column value as optional text; none for NULL. A number or blob is an error, as is text that is
// not valid UTF-8, so callers that need strict text can rely on it.
Result<std::optional<std::string>> column_text(sqlite3_stmt* statement, int column);

// Runs a statement that returns no rows to completion.
Status run(sqlite3_stmt* statement);

}  // namespace fennimo::store
