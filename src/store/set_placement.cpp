/*
 * Chooses the stored name of a staged part and compares files byte for byte. choose_stored_name
 * first retries the suffix an earlier part of the set with the same folded stem took, then walks
 * the suffixes in order up to last_suffix. Each candidate from name_under is refused if it folds
 * like another kind's name of the set in the same tree, then judged by who the index says holds
 * its stem. A stem held by no known set is taken only when own_unclaimed finds, through
 * same_bytes, that the files of that name hold this part's bytes.
 */
#include "store/set_placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "platform/unique_fd.hpp"
#include "store/folder_tree.hpp"
#include "store/media_extensions.hpp"

namespace fennimo::store {
namespace {

namespace fs = std::filesystem;

// Enough for any real pair of phones; past it the part fails and is sent again.
constexpr unsigned last_suffix = 10'000;

// Suffix 0 means the bare name and is followed by 2, so the order is bare, "_2", "_3" and so on.
constexpr unsigned next_suffix(unsigned suffix) {
  return suffix == 0 ? 2 : suffix + 1;
}

// Returns the position of the last dot, or the length when there is none, so the extension (dot
// included) may be empty; ".hidden" gives 0, an empty stem and ".hidden" as extension.
std::size_t extension_at(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name.size() : dot;
}

std::string name_under(std::string_view name, unsigned suffix) {
  if (suffix == 0) return std::string(name);
  // Reserves the longer of the real extension and longest_media_extension, plus the underscore and
  // the digits; with ".jpeg" (5 bytes) the longer and suffix 12, taken is 8 and the stem is cut to
  // file_name_limit − 8, or to 0 once taken reaches the limit.
  const std::size_t extension = std::max(name.size() - extension_at(name), longest_media_extension);
  const std::size_t taken = extension + 1 + std::to_string(suffix).size();
  return suffixed_name(name, suffix, taken < file_name_limit ? file_name_limit - taken : 0);
}

// Only parts of another kind in the same tree count, compared ignoring ASCII case as a
// case-insensitive volume would, so a part's own resend never clashes with itself.
bool clashes_with_set(const std::vector<StagedPart>& parts, PartKind kind, std::string_view name) {
  return std::ranges::any_of(parts, [&](const StagedPart& p) {
    return p.kind != kind && tree_of(p.kind) == tree_of(kind) &&
           equals_ascii_nocase(p.stored, name);
  });
}

// The file of that name already under the stem in the part's tree, in any month.
const StemFile* file_of_name(const StemEntry* entry, MonthTree tree, std::string_view name) {
  if (entry == nullptr) return nullptr;
  const auto found = std::ranges::find_if(entry->files, [&](const StemFile& f) {
    return f.tree == tree && equals_ascii_nocase(f.name, name);
  });
  // The pointer points into entry->files and lives only as long as that entry.
  return found == entry->files.end() ? nullptr : &*found;
}

// Whether the files that nobody known holds under the stem may be this part's own: those of its
// name hold its very bytes, and a thumbnail, the weakest witness, vouches for no original.
bool own_unclaimed(const StemEntry& entry, const fs::path& folder, const PartToName& part,
                   std::string_view name) {
  const MonthTree tree = tree_of(part.kind);
  // A part of kind cmp is refused as soon as any file under the stem lies in the origin tree,
  // whatever its name.
  if (part.kind == PartKind::cmp && std::ranges::any_of(entry.files, [](const StemFile& f) {
        return f.tree == MonthTree::origin;
      }))
    return false;
  // Every file of this name in the part's tree, across all months, must match; one mismatch
  // refuses, and with no such file the answer is false, so a stem held only by other names is
  // never claimed.
  bool any = false;
  for (const auto& file : entry.files) {
    if (file.tree != tree || !equals_ascii_nocase(file.name, name)) continue;
    if (!same_bytes(part.bytes, tree_path(folder, tree) / file.month / file.name)) return false;
    any = true;
  }
  return any;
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

fs::path tree_path(const fs::path& folder, MonthTree tree) {
  return tree == MonthTree::origin ? tree::origin_path(folder) : tree::compressed_path(folder);
}

Result<StagedPart> choose_stored_name(const StemIndex& index, const fs::path& folder,
                                      const PartToName& part) {
  const auto& parts = index.staged_parts(part.set_id);
  const std::string sent_stem = folded_stem(part.sent_name);
  // The earlier-part pass and the counting pass can offer the same suffix; tried makes each one
  // judged once.
  std::vector<unsigned> tried;
  const auto try_suffix = [&](unsigned suffix) -> std::optional<StagedPart> {
    if (std::ranges::find(tried, suffix) != tried.end()) return std::nullopt;
    tried.push_back(suffix);
    std::string name = name_under(part.sent_name, suffix);
    if (clashes_with_set(parts, part.kind, name)) return std::nullopt;
    const std::string stem = folded_stem(name);
    const StemEntry* entry = index.find(stem);
    // free and same_set accept, other_set refuses, unknown accepts only the part's own earlier
    // bytes; that case dereferences entry, so it needs find to return one whenever holder says
    // unknown.
    switch (index.holder(stem, part.set_id)) {
      case StemHolder::free:
        break;
      case StemHolder::other_set:
        return std::nullopt;
      case StemHolder::unknown:
        if (!own_unclaimed(*entry, folder, part, name)) return std::nullopt;
        break;
      case StemHolder::same_set:
        break;
    }
    // A part sent as img_0001.jpg whose tree already holds IMG_0001.JPG under the stem is stored
    // as IMG_0001.JPG, so the commit replaces that very file.
    if (const StemFile* on_disk = file_of_name(entry, tree_of(part.kind), name))
      name = on_disk->name;
    return StagedPart{part.kind, std::string(part.sent_name), std::move(name), suffix};
  };

  // If IMG_0001.HEIC was stored as IMG_0001_2.HEIC, the set's IMG_0001.MOV tries suffix 2 first
  // and becomes IMG_0001_2.MOV where that is allowed.
  for (const auto& earlier : parts)
    if (folded_stem(earlier.sent_name) == sent_stem)
      if (auto chosen = try_suffix(earlier.suffix)) return *chosen;
  for (unsigned suffix = 0; suffix <= last_suffix; suffix = next_suffix(suffix))
    if (auto chosen = try_suffix(suffix)) return *chosen;
  // Reached only when every suffix up to last_suffix was refused.
  return fail("no free name in the month folder");
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  platform::UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  // Any open, stat or read failure returns false, so a failure never reads as a match.
  if (!first || !second) return false;
  struct stat first_info {
  }, second_info{};
  if (::fstat(first.get(), &first_info) != 0 || ::fstat(second.get(), &second_info) != 0)
    return false;
  if (!S_ISREG(first_info.st_mode) || !S_ISREG(second_info.st_mode) ||
      first_info.st_size != second_info.st_size)
    return false;

  // Reads in 64 KiB pieces; fill loops over short reads and retries reads cut by EINTR.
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
    // Sizes matched at fstat, but a file changing during the reads can still give differing
    // counts, which counts as different.
    if (first_got != second_got ||
        !std::equal(first_bytes.data(), first_bytes.data() + first_got, second_bytes.data()))
      return false;
    // A short piece means both ends were reached together; when the size is a multiple of the
    // piece, the last round reads 0 bytes from both and ends here.
    if (first_got < piece) return true;
  }
}

}  // namespace fennimo::store
