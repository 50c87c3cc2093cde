#include "store/set_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"
#include "store/sqlite.hpp"
#include "store/upload_part.hpp"

namespace fennimo::store {
namespace {

// Enough for any real pair of phones; past it the set fails like a failed move and is sent again.
constexpr unsigned last_suffix = 10'000;

constexpr std::string_view named_in_origin_sql =
    "SELECT 1 FROM files WHERE subdir = ?1 AND id <> ?2 AND (image_path = ?3 OR video_path = ?3)"
    " LIMIT 1";
constexpr std::string_view named_in_compressed_sql =
    "SELECT 1 FROM files WHERE subdir = ?1 AND id <> ?2 AND compressed = ?3 LIMIT 1";

Result<bool> named_by_other_set(sqlite3* db, std::string_view set_id, std::string_view subdir,
                                MonthTree tree, std::string_view name) {
  auto statement =
      prepare_bound(db, tree == MonthTree::origin ? named_in_origin_sql : named_in_compressed_sql,
                    subdir, set_id, name);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = step(statement->get());
  if (!row) return std::unexpected(std::move(row.error()));
  return *row == Step::row;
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

// The placements under `suffix` (0: the files' own names), or none when a file of another set
// with other bytes is in the way of one of them.
Result<std::optional<std::vector<Placement>>> try_suffix(sqlite3* db, std::string_view set_id,
                                                         std::string_view subdir,
                                                         const std::vector<SetFile>& files,
                                                         unsigned suffix) {
  const std::size_t limit = suffix == 0 ? 0 : stem_limit(files, suffix);
  std::vector<Placement> placements;
  for (const auto& file : files) {
    Placement placement{suffix == 0 ? file.name : suffixed_name(file.name, suffix, limit)};
    auto other = named_by_other_set(db, set_id, subdir, file.tree, placement.name);
    if (!other) return std::unexpected(std::move(other.error()));
    if (*other) {
      if (!same_bytes(file.staged, file.month / placement.name)) return std::nullopt;
      placement.shared = true;
    }
    placements.push_back(std::move(placement));
  }
  return placements;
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

Result<std::vector<Placement>> choose_placements(sqlite3* db, std::string_view set_id,
                                                 std::string_view subdir,
                                                 const std::vector<SetFile>& files) {
  for (unsigned suffix = 0; suffix <= last_suffix; suffix = suffix == 0 ? 2 : suffix + 1) {
    auto placements = try_suffix(db, set_id, subdir, files, suffix);
    if (!placements) return std::unexpected(std::move(placements.error()));
    if (*placements) return std::move(**placements);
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
