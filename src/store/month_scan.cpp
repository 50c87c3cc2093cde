/*
 * Walks the month folders of a tree and hands each regular, non-junk file to a visitor, and builds
 * a backup folder's listing by walking its origin tree and then its compressed tree. A failure
 * listing the root or advancing through it ends the whole walk, while a failure inside one month
 * folder only ends that folder.
 */
#include "store/month_scan.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "store/folder_tree.hpp"

namespace fennimo::store {

bool is_junk_file(std::string_view name) {
  return name.starts_with("._") || equals_ascii_nocase(name, "desktop.ini") ||
         equals_ascii_nocase(name, "thumbs.db");
}

NameParts split_name(std::string_view name) {
  // Splitting at the last dot gives "a.tar.jpg" the stem "a.tar" and the extension "jpg", and
  // ".hidden" an empty stem with the extension "hidden".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return {true, name.substr(0, dot), name.substr(dot + 1)};
}

void for_each_month_file(const std::filesystem::path& root, const MonthFileVisitor& visit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator months(root, ec);
  if (ec) return;
  // An error while advancing the month listing stops the walk there, so months after it are not
  // visited.
  for (const fs::directory_iterator end; months != end; months.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (!months->is_directory(entry_ec) || entry_ec) continue;
    const std::string month = lossy_utf8(months->path().filename().native());

    std::error_code list_ec;
    fs::directory_iterator files(months->path(), list_ec);
    if (list_ec) continue;
    for (; files != end; files.increment(list_ec)) {
      // An error while advancing inside a month folder drops only the rest of that folder.
      if (list_ec) break;
      const std::string name = lossy_utf8(files->path().filename().native());
      if (is_junk_file(name)) continue;
      std::error_code file_ec;
      if (!files->is_regular_file(file_ec) || file_ec) continue;
      visit(month, name);
    }
  }
}

FolderListing list_month_files(const std::filesystem::path& folder) {
  FolderListing listing;
  // Each visitor holds a reference to its vector, which lives in the returned listing.
  auto into = [](std::vector<MonthFile>& files) {
    return [&files](const std::string& month, const std::string& name) {
      files.push_back({month, name});
    };
  };
  for_each_month_file(tree::origin_path(folder), into(listing.origin));
  for_each_month_file(tree::compressed_path(folder), into(listing.compressed));
  return listing;
}

}  // namespace fennimo::store
