#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fennimo::store {

// The kind of one uploaded part; its name prefixes the staged file ("img_IMG_0001.HEIC").
enum class PartKind { img = 0, vid = 1, cmp = 2 };

constexpr std::string_view part_kind_name(PartKind kind) {
  switch (kind) {
    case PartKind::img: return "img";
    case PartKind::vid: return "vid";
    case PartKind::cmp: return "cmp";
  }
  return "img";
}

// The name of a part's file in the staging folder: the kind's name, an underscore, the stored name.
inline std::string staged_name(PartKind kind, std::string_view stored_name) {
  std::string name(part_kind_name(kind));
  name += '_';
  name += stored_name;
  return name;
}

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
