/*
 * Turns uploaded names into the forms the store uses. A name is cut to the file-name limit at a
 * UTF-8 boundary, stored with a stem short enough for any media extension, stripped of its kind
 * prefix once placed, and staged behind a digest of its set.
 */
#include "store/upload_part.hpp"

#include <algorithm>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "store/media_extensions.hpp"

namespace fennimo::store {

std::string fit_file_name(std::string name, std::size_t limit) {
  if (name.size() <= limit) return name;
  name.resize(utf8_cut_before(name, limit));
  return name;
}

std::string stored_file_name(std::string name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return fit_file_name(std::move(name));
  const std::string extension = name.substr(dot);
  if (extension.size() >= file_name_limit) return fit_file_name(std::move(name));
  // Example: a 260-byte stem plus ".jpg" has its dot past the room, so the stem is cut and ".jpg"
  // appended. An extension of 255 bytes or more cuts the whole name instead.
  const std::size_t stem_room =
      file_name_limit - std::max(extension.size(), longest_media_extension);
  if (dot <= stem_room) return name;
  name.resize(dot);
  return fit_file_name(std::move(name), stem_room) + extension;
}

std::string placed_name(std::string_view staged_name) {
  if (staged_name.size() < kind_prefix_size) return std::string(staged_name);
  // A name of exactly kind_prefix_size bytes gives an empty placed name.
  if (staged_name.size() > kind_prefix_size && is_utf8_continuation(staged_name[kind_prefix_size]))
    return std::string(staged_name);
  return std::string(staged_name.substr(kind_prefix_size));
}

std::string staged_file_name(std::string_view set_id, std::string_view staged_name) {
  std::string name = sha256_hex(set_id);
  name += '_';
  name += staged_name;
  return fit_file_name(std::move(name));
}

}  // namespace fennimo::store
