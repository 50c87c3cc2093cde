#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fennimo::store {

// The kind of one uploaded part; its name prefixes the staged file ("img_IMG_0001.HEIC").
enum class PartKind { img = 0, vid = 1, cmp = 2 };

constexpr std::string_view part_kind_name(PartKind kind) {
  switch (kind) {
    case PartKind::img:
      return "img";
    case PartKind::vid:
      return "vid";
    case PartKind::cmp:
      return "cmp";
  }
  return "img";
}

// The kind prefix of a staged name: the kind's name and an underscore, as long for every kind.
inline constexpr char kind_prefix_end = '_';
inline constexpr std::size_t kind_prefix_size = part_kind_name(PartKind::img).size() + 1;
static_assert(part_kind_name(PartKind::vid).size() + 1 == kind_prefix_size &&
              part_kind_name(PartKind::cmp).size() + 1 == kind_prefix_size);

// The name a part is recorded under in `staging`: the kind prefix, then the stored name.
inline std::string staged_name(PartKind kind, std::string_view stored_name) {
  std::string name(part_kind_name(kind));
  name += kind_prefix_end;
  name += stored_name;
  return name;
}

// The name a staged file carries once placed: without the kind prefix. A name shorter than the
// prefix, or whose byte after it sits inside a UTF-8 character, is kept whole.
std::string placed_name(std::string_view staged_name);

// The longest file name the file systems we write to take, in bytes.
inline constexpr std::size_t file_name_limit = 255;

// `name` cut to at most `limit` bytes, at the start of a UTF-8 character.
std::string fit_file_name(std::string name, std::size_t limit = file_name_limit);

// The name a part is stored under: `name` itself when its stem leaves room for the longest media
// extension within the file-name limit, else its stem cut to that room (250 bytes), so that the
// parts of a set keep one stem whatever their extensions.
std::string stored_file_name(std::string name);

// The name of the file in the staging folder that holds the part recorded as `staged_name` for
// `set_id`. It begins with a digest of the set, so that parts of different sets never share a
// file, and is cut to the file-name limit, so that a stored name of any allowed length can be
// staged. A part sent again for the same set replaces its own file.
std::string staged_file_name(std::string_view set_id, std::string_view staged_name);

// What the upload endpoint hands to the store for one accepted part.
struct UploadPart {
  std::string set_id;
  PartKind kind;
  std::string origin_type;  // "-1" when the phone sent none
  std::string stored_name;  // the sanitised file name, without the kind prefix
  std::string video_time;   // "-1" when the phone sent none
  std::optional<std::string> file_date;
};

}  // namespace fennimo::store
