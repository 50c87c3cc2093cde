#include "store/set_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "platform/unique_fd.hpp"
#include "store/sqlite.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;

// Enough for any real pair of phones; past it the set fails like a failed move and is sent again.
constexpr unsigned last_suffix = 10'000;

constexpr unsigned next_suffix(unsigned suffix) {
  return suffix == 0 ? 2 : suffix + 1;
}

// Every name whose stem folds to the bound one: with the ASCII-folding collation of the indexes
// on the name columns, the names from "stem." up to, not including, "stem/" ("/" follows ".").
// Longer stems with a dot ("stem.x.JPG") come along and are told apart by the caller.
constexpr std::string_view names_of_stem_sql =
    "SELECT image_path, video_path, compressed FROM files\n"
    "WHERE id <> ?3 AND (\n"
    "(image_path >= ?1 COLLATE NOCASE AND image_path < ?2 COLLATE NOCASE) OR\n"
    "(video_path >= ?1 COLLATE NOCASE AND video_path < ?2 COLLATE NOCASE) OR\n"
    "(compressed >= ?1 COLLATE NOCASE AND compressed < ?2 COLLATE NOCASE))";

constexpr std::string_view own_record_sql =
    "SELECT image_path, video_path, compressed FROM files WHERE id = ?1 AND subdir = ?2";

// Whether a record of another set, in any month, names a file whose stem folds to `stem`.
Result<bool> stem_recorded_by_other_set(sqlite3* db, std::string_view set_id,
                                        const std::string& stem) {
  auto statement = prepare_bound(db, names_of_stem_sql, stem + ".", stem + "/", set_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  for (;;) {
    auto row = step(statement->get());
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row == Step::done) return false;
    for (int column = 0; column < 3; ++column) {
      const auto* text = sqlite3_column_text(statement->get(), column);
      if (text == nullptr) continue;
      if (folded_stem(reinterpret_cast<const char*>(text)) == stem) return true;
    }
  }
}

// A file's identity on its volume, so that a record's name and a listed name are found to be one
// file also where the volume ignores letter case.
struct FileId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// What lies in one of the month's two folders.
struct Listed {
  std::string name;
  std::string stem;  // folded
};

struct MonthFolder {
  MonthTree tree;
  fs::path path;
  std::vector<Listed> entries;
};

// Every name a set may take begins with the start of one of its files' own stems: a suffix is
// added after the stem, which is cut only past this many bytes.
constexpr std::size_t kept_stem_start = 200;

// The entries of the folder whose names begin like one of `stem_starts`, whatever they are: a
// folder or a link in the way of a name is as much in the way as a file. A folder that cannot be
// listed yet is missing (the commit makes it).
MonthFolder list_month_folder(MonthTree tree, const fs::path& path,
                              const std::set<std::string>& stem_starts) {
  MonthFolder folder{tree, path, {}};
  std::error_code error;
  fs::directory_iterator entries(path, error);
  for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
    const std::string_view full = entries->path().native();
    const std::string_view name = full.substr(full.rfind('/') + 1);
    const bool may_meet = std::ranges::any_of(stem_starts, [&](const std::string& start) {
      return name.size() >= start.size() &&
             equals_ascii_nocase(name.substr(0, start.size()), start);
    });
    if (may_meet) folder.entries.push_back({std::string(name), folded_stem(name)});
  }
  return folder;
}

// The files that the set's own record names in this month, by identity.
Result<std::set<FileId>> own_files(sqlite3* db, std::string_view set_id, std::string_view subdir,
                                   const fs::path& origin_month, const fs::path& compressed_month) {
  std::set<FileId> own;
  auto statement = prepare_bound(db, own_record_sql, set_id, subdir);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = step(statement->get());
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row == Step::done) return own;
  for (int column = 0; column < 3; ++column) {
    const auto* text = sqlite3_column_text(statement->get(), column);
    if (text == nullptr) continue;
    const fs::path& month = column == 2 ? compressed_month : origin_month;
    const std::string name(reinterpret_cast<const char*>(text));
    if (name.empty() || name.find('/') != std::string::npos) continue;
    if (const auto id = file_id(month / name)) own.insert(*id);
  }
  return own;
}

std::size_t extension_at(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name.size() : dot;
}

// The stem length that keeps every suffixed name of the set within the file-name limit, the
// same for all so that equal stems stay equal.
std::size_t stem_limit(const std::vector<SetFile>& files, unsigned suffix) {
  std::size_t longest_extension = 0;
  for (const auto& file : files)
    longest_extension = std::max(longest_extension, file.name.size() - extension_at(file.name));
  const std::size_t suffix_size = 1 + std::to_string(suffix).size();
  const std::size_t taken = longest_extension + suffix_size;
  return taken < file_name_limit ? file_name_limit - taken : 0;
}

std::string name_under(const std::vector<SetFile>& files, const SetFile& file, unsigned suffix) {
  return suffix == 0 ? file.name : suffixed_name(file.name, suffix, stem_limit(files, suffix));
}

// The set's names under `suffix`. A file whose name folds like an earlier one's in the same
// folder (an image and a video both sent as IMG_0008.MOV) takes the next suffix instead.
std::vector<std::string> names_under(const std::vector<SetFile>& files, unsigned suffix) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    unsigned own_suffix = suffix;
    std::string name = name_under(files, files[i], own_suffix);
    for (;;) {
      bool clash = false;
      for (std::size_t j = 0; j < i && !clash; ++j)
        clash = files[j].tree == files[i].tree && equals_ascii_nocase(names[j], name);
      if (!clash) break;
      own_suffix = next_suffix(own_suffix);
      name = name_under(files, files[i], own_suffix);
    }
    names.push_back(std::move(name));
  }
  return names;
}

// Tries the names under one suffix: true when the set may take them, with `recorded` and
// `shared` filled in.
Result<bool> try_names(sqlite3* db, std::string_view set_id,
                       const std::vector<MonthFolder>& folders, const std::set<FileId>& own,
                       std::vector<SetFile>& files, const std::vector<std::string>& names) {
  std::set<std::string> stems;
  for (const auto& name : names) stems.insert(folded_stem(name));
  for (const auto& stem : stems) {
    auto other = stem_recorded_by_other_set(db, set_id, stem);
    if (!other) return std::unexpected(std::move(other.error()));
    if (*other) return false;
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    files[i].recorded = names[i];
    files[i].shared = false;
  }
  for (const auto& folder : folders) {
    for (const auto& entry : folder.entries) {
      if (!stems.contains(entry.stem)) continue;
      if (const auto id = file_id(folder.path / entry.name); id && own.contains(*id)) continue;
      // Not the set's own: it may stay only as this set's file of that name, byte for byte.
      bool same = false;
      for (std::size_t i = 0; i < files.size() && !same; ++i) {
        if (files[i].tree != folder.tree || !equals_ascii_nocase(names[i], entry.name)) continue;
        if (!same_bytes(files[i].staged, folder.path / entry.name)) continue;
        files[i].recorded = entry.name;
        files[i].shared = true;
        same = true;
      }
      if (!same) return false;
    }
  }
  return true;
}

}  // namespace

std::string suffixed_name(std::string_view name, unsigned suffix, std::size_t stem_limit) {
  const std::size_t at = extension_at(name);
  std::string result = fit_file_name(std::string(name.substr(0, at)), stem_limit);
  result += '_';
  result += std::to_string(suffix);
  result += name.substr(at);
  return result;
}

std::string folded_stem(std::string_view name) {
  return ascii_lower(name.substr(0, extension_at(name)));
}

Status choose_placements(sqlite3* db, std::string_view set_id, std::string_view subdir,
                         std::vector<SetFile>& files) {
  fs::path origin_month, compressed_month;
  for (const auto& file : files)
    (file.tree == MonthTree::origin ? origin_month : compressed_month) = file.month;
  auto own = own_files(db, set_id, subdir, origin_month, compressed_month);
  if (!own) return std::unexpected(std::move(own.error()));

  std::set<std::string> stem_starts;
  for (const auto& file : files)
    stem_starts.insert(folded_stem(file.name).substr(0, kept_stem_start));
  std::vector<MonthFolder> folders;
  if (!origin_month.empty())
    folders.push_back(list_month_folder(MonthTree::origin, origin_month, stem_starts));
  if (!compressed_month.empty())
    folders.push_back(list_month_folder(MonthTree::compressed, compressed_month, stem_starts));

  for (unsigned suffix = 0; suffix <= last_suffix; suffix = next_suffix(suffix)) {
    auto taken = try_names(db, set_id, folders, *own, files, names_under(files, suffix));
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return {};
  }
  return fail("no free name in the month folder");
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  platform::UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!first || !second) return false;
  struct stat first_info {
  }, second_info{};
  if (::fstat(first.get(), &first_info) != 0 || ::fstat(second.get(), &second_info) != 0)
    return false;
  if (!S_ISREG(first_info.st_mode) || !S_ISREG(second_info.st_mode) ||
      first_info.st_size != second_info.st_size)
    return false;

  constexpr std::size_t piece = std::size_t{64} * 1024;
  std::string first_bytes(piece, '\0'), second_bytes(piece, '\0');
  // Reads exactly `piece` bytes or up to the end; false on a read error.
  const auto fill = [](int fd, char* into, std::size_t& got) {
    got = 0;
    while (got < piece) {
      const ssize_t n = ::read(fd, into + got, piece - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (;;) {
    std::size_t first_got = 0, second_got = 0;
    if (!fill(first.get(), first_bytes.data(), first_got) ||
        !fill(second.get(), second_bytes.data(), second_got))
      return false;
    if (first_got != second_got ||
        !std::equal(first_bytes.data(), first_bytes.data() + first_got, second_bytes.data()))
      return false;
    if (first_got < piece) return true;
  }
}

}  // namespace fennimo::store
