#pragma once

// The steps of a set commit that its tests reach on their own.

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace fennimo::store {

// A file this commit has placed: where it came from in `staging` and where it lies now, so a
// failed commit can put it back; and the name in `staging` that the same-named file it replaced
// has meanwhile (a second name, or the file itself renamed aside where there are no hard links),
// so that file can be restored too.
struct MovedFile {
  std::filesystem::path staged;
  std::filesystem::path placed;
  std::optional<std::filesystem::path> replaced;
};

// Moves the staged file to `placed`, replacing a file of that name (which is kept in the staging
// folder until the commit ends), and notes the move in `moved_files`. On failure nothing is
// noted and a file in the way is where it was.
Status move_staged_file(std::vector<MovedFile>& moved_files, const std::filesystem::path& staged,
                        const std::filesystem::path& placed);

// The video time of a set whose video part brought none.
std::string default_minus_one();

// Removes the set's staging row; deleting nothing is success too.
Status delete_staging_row(sqlite3* db, std::string_view set_id);

}  // namespace fennimo::store
