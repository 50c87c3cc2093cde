#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fennimo::testing {

using Row = std::vector<std::optional<std::string>>;

// Runs `sql` on the database file with a plain connection and returns every row as text
// (NULL as none). Throws on failure: test helpers may, production code may not.
std::vector<Row> query(const std::filesystem::path& db, const std::string& sql);
void execute(const std::filesystem::path& db, const std::string& sql);

}  // namespace fennimo::testing
