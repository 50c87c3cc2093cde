#pragma once

// The name a part is stored under, decided when it is staged. Two phones that both number their
// photos IMG_xxxx meet the same names; the database may have been lost or rebuilt; the volume
// may ignore letter case. Whatever of that holds, a stem belongs to one set in every month
// folder, the set keeps the stem its first part took for all its parts, and no file of another
// set is ever replaced.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/stem_index.hpp"
#include "store/upload_part.hpp"

namespace fennimo::store {

// A part that waits for its name: its set, its kind, the name it was sent under (sanitised and
// fitted to the file-name limit) and the file that holds its bytes.
struct PartToName {
  std::string_view set_id;
  PartKind kind;
  std::string_view sent_name;
  const std::filesystem::path& bytes;
};

// The name a part of this set takes. A stem free everywhere is taken; a stem of the same set is
// kept (a resend, or the set's earlier parts); a stem that the disk holds for nobody known is
// taken only where the files of that name there hold the very bytes this part brings (its own
// earlier, cut upload), and by a thumbnail only where the stem holds no original; anything else
// takes the first "_N" (N from 2) before the extension for which that holds. The part first tries
// the suffix that the set's earlier part of the same stem took, so a set's names share a stem;
// a part whose name would fold like another kind's of the set in the same tree (image and video
// both sent as IMG_0008.MOV) takes the next suffix. Where a file of that name already lies under
// the stem, the part takes that file's own spelling, so the name replied is the name on disk.
Result<StagedPart> choose_stored_name(const StemIndex& index, const std::filesystem::path& folder,
                                      const PartToName& part);

// `name` with "_" and `suffix` before its extension, its stem cut to `stem_limit` bytes.
std::string suffixed_name(std::string_view name, unsigned suffix, std::size_t stem_limit);

// True when both files can be read and hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// The month-tree folder of the backup folder that holds files of `tree`.
std::filesystem::path tree_path(const std::filesystem::path& folder, MonthTree tree);

}  // namespace fennimo::store
