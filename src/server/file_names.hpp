#pragma once

// The phone's file names: whether a name is accepted at all, and the plain name it is stored
// under. Pure text functions: no file system, no failure, no state.

#include <string>
#include <string_view>

namespace fennimo::server {

// True when the text after the name's last '.' (directory parts included), lower-cased with the
// full Unicode mapping, is an image or video extension of store/media_extensions.hpp.
[[nodiscard]] bool is_allowed_media_extension(std::string_view raw_name);

// The last path component with every character outside A-Z a-z 0-9 - . _ replaced by '_',
// leading dots removed, "unnamed" when nothing is left. Ill-formed UTF-8 counts as one
// character per maximal ill-formed sequence.
[[nodiscard]] std::string sanitize_filename(std::string_view raw_name);

// The character rule of sanitize_filename for one Unicode scalar value.
[[nodiscard]] char sanitize_char(char32_t scalar);

}  // namespace fennimo::server
