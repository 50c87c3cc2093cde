#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fennimo {

// One step through UTF-8 text: the scalar value its first bytes encode, or, when they are
// ill-formed, the maximal part of a sequence they begin, which counts as one character. Strict:
// no overlong forms, no surrogates, nothing past U+10FFFF.
struct Utf8Step {
  char32_t scalar;     // meaningful only when `well_formed`
  std::size_t length;  // bytes taken, at least one
  bool well_formed;
};

// The first step of `bytes`, which must not be empty.
[[nodiscard]] Utf8Step decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `scalar`, which is below 0x110000.
void append_utf8(std::string& out, char32_t scalar);

// True when every step of `text` is well-formed.
bool is_valid_utf8(std::string_view text);

// True for a byte that continues a character (10xxxxxx): a cut just before it would split the
// character.
[[nodiscard]] constexpr bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// `at` (at most the text's size) moved back to the start of the character it falls in, so that
// text.substr(0, result) ends between two characters.
[[nodiscard]] std::size_t utf8_cut_before(std::string_view text, std::size_t at);

// The length of `bytes` without a character they cut short at their end: the well-formed start
// of a sequence that runs out before its last byte, which a following chunk may complete.
[[nodiscard]] std::size_t utf8_complete_length(std::string_view bytes);

// The text with every ill-formed sequence (each maximal part of one) replaced by U+FFFD, as
// file names and paths from the disk are shown and stored.
std::string lossy_utf8(std::string_view bytes);

}  // namespace fennimo
