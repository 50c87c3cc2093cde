#pragma once

// Walking the month folders of `origin` and `compressed`, and the name rules the walk applies.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fennimo::store {

// "._" prefixes (resource forks) and the desktop.ini / thumbs.db droppings of file managers,
// the latter two with ASCII letters compared without regard to case.
bool is_junk_file(std::string_view name);

// A name split at its last ".": stem before, extension after; `has_dot` false when there is
// none (and then both are empty).
struct NameParts {
  bool has_dot = false;
  std::string_view stem;
  std::string_view extension;
};
NameParts split_name(std::string_view name);

// Calls `visit(month_folder_name, file_name)` for every regular, non-junk file (links followed)
// in every first-level folder of `root`, in listing order, without collecting the listing.
// Folders and entries that cannot be read are skipped; a `root` that cannot be listed visits
// nothing.
using MonthFileVisitor = std::function<void(const std::string& month, const std::string& name)>;
void for_each_month_file(const std::filesystem::path& root, const MonthFileVisitor& visit);

// One file of a month folder, as a walk of the month folders finds it.
struct MonthFile {
  std::string month;
  std::string name;
};

// What one walk of both trees of a backup folder found: the start lists them once and every step
// that needs the files on disk (the record count, the rebuild, the index of stems) reads this.
struct FolderListing {
  std::vector<MonthFile> origin;
  std::vector<MonthFile> compressed;
};

// Both trees of `folder` walked as `for_each_month_file` walks them.
FolderListing list_month_files(const std::filesystem::path& folder);

}  // namespace fennimo::store
