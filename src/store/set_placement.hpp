#pragma once

// The names a complete set's files take in their month folders. Two phones that both number
// their photos IMG_xxxx meet the same names; the database may have been lost or rebuilt; the
// volume may ignore letter case. Whatever of that holds, one stem in a month folder belongs to
// one set, a stem that a record names points at that one set in every month, and no file of
// another set is ever replaced.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/upload_part.hpp"

namespace fennimo::store {

// The month folders and the columns of `files` that name the files in them.
enum class MonthTree { origin, compressed };

// One file of a complete set: where it waits, where it goes, and the name the set records for
// it once `choose_placements` has found one.
struct SetFile {
  PartKind kind;
  std::filesystem::path staged;  // its file in the staging folder
  std::string name;              // the name it would take when nothing is in the way
  std::filesystem::path month;   // the month folder it goes to
  MonthTree tree;

  std::string recorded;  // the name the set records (and the file is placed under)
  bool shared = false;   // a file of that name already holds these bytes: nothing is moved
};

// Fills `recorded` and `shared` of every file. The set takes its files' own names when every
// file with their stem in the month's two folders is its own (by its record: a resend) or holds
// the same bytes as its file of that name (a duplicate, or what a cut commit left), and no record
// of another set in any month names a file with that stem. Otherwise all its files take the
// first suffix ("_2", "_3", ... before the extension) for which that holds, so their names still
// share a stem. Stems are compared with ASCII letters folded, as FAT and exFAT compare the names
// the upload stores. Two files of the set in one folder never get names that fold alike. A
// database error fails the choice.
Status choose_placements(sqlite3* db, std::string_view set_id, std::string_view subdir,
                         std::vector<SetFile>& files);

// `name` with "_" and `suffix` before its extension, its stem cut to `stem_limit` bytes.
std::string suffixed_name(std::string_view name, unsigned suffix, std::size_t stem_limit);

// The stem of a file name with ASCII letters folded: what makes two names one set's on a volume
// that ignores letter case. A name without "." is its own stem.
std::string folded_stem(std::string_view name);

// True when both files can be read and hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace fennimo::store
