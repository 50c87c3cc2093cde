/*
 * Lower-cases text either fully through ICU's Unicode mapping or only in the ASCII range, and
 * compares texts ignoring ASCII case.
 */
#include "base/text.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace fennimo {

std::string lower_case(std::string_view text) {
  // The length is narrowed to ICU's 32-bit index type.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the mapping free of language-specific rules such as Turkish dotted I.
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // Texts of different lengths are unequal; bytes outside A–Z must match exactly.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace fennimo
