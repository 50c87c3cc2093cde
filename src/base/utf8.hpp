#pragma once

#include <string>
#include <string_view>

namespace fennimo {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence (each maximal part of one) replaced by U+FFFD, as
// file names and paths from the disk are shown and stored.
std::string lossy_utf8(std::string_view bytes);

}  // namespace fennimo
