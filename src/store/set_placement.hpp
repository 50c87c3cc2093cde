#pragma once

// The names a complete set's files take in their month folders. Two phones that both number
// their photos IMG_xxxx meet the same names in the same month; a file of another set is never
// replaced.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace fennimo::store {

// The month folders and the columns of `files` that name the files in them.
enum class MonthTree { origin, compressed };

// One file of the set as it waits in staging.
struct SetFile {
  std::filesystem::path staged;  // its file in the staging folder
  std::string name;              // the name it is placed under when nothing is in the way
  std::filesystem::path month;   // the month folder it goes to
  MonthTree tree;
};

struct Placement {
  std::string name;     // the name the set records for the file
  bool shared = false;  // that name holds the same bytes for another set: nothing is moved
};

// One placement per file, in order. Each file takes its own name, replacing a file there that no
// record of another set names (a resend replaces the set's own files); a file of another set
// with the same bytes is named by both sets. When a file of another set with other bytes is in
// the way, all of the set's files take the first suffix ("_2", "_3", ... before the extension)
// under which none is in the way, so that their names still share a stem. A database error
// fails the choice.
Result<std::vector<Placement>> choose_placements(sqlite3* db, std::string_view set_id,
                                                 std::string_view subdir,
                                                 const std::vector<SetFile>& files);

// `name` with "_" and `suffix` before its extension, its stem cut to `stem_limit` bytes.
std::string suffixed_name(std::string_view name, unsigned suffix, std::size_t stem_limit);

// True when both files can be read and hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace fennimo::store
