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
// failed commit can put it back; and the second name in `staging` of the same-named file it
// replaced, so that file can be restored too.
struct MovedFile {
  std::filesystem::path staged;
  std::filesystem::path placed;
  std::optional<std::filesystem::path> replaced;
};

// The name a staged file carries once placed: without the kind's name and underscore (the first
// four bytes). A name of fewer bytes, or whose fifth byte sits inside a UTF-8 character, is kept
// whole.
std::string placed_name(std::string_view staged_name);

// Moves `staged_name` from `staging_dir` into `destination_dir` under its placed name, replacing
// a file of that name (which keeps a second name in `staging_dir` until the commit ends), and
// notes the move in `moved_files`. None when no name is given; on failure nothing is noted.
Result<std::optional<std::string>> move_staged_file(const std::filesystem::path& staging_dir,
                                                    std::vector<MovedFile>& moved_files,
                                                    const std::optional<std::string>& staged_name,
                                                    const std::filesystem::path& destination_dir);

// The video time of a set whose video part brought none.
std::string default_minus_one();

// Removes the set's staging row; deleting nothing is success too.
Status delete_staging_row(sqlite3* db, std::string_view set_id);

}  // namespace fennimo::store
