#include "base/text.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace fennimo {
namespace {

TEST(LowerCase, FullUnicodeMappingWithoutLocale) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"JPeG", "jpeg"},
      {"3GP", "3gp"},
      {"M\xE2\x84\xAAV", "mkv"},     // KELVIN SIGN lowers to ASCII 'k'
      {"J\xC3\x9CG", "j\xC3\xBCg"},  // Ü
      {"T\xC4\xB0"
       "F",
       "ti\xCC\x87"
       "f"},                             // İ becomes two characters, never a bare "tif"
      {"\xE2\x84\xAB", "\xC3\xA5"},      // ANGSTROM SIGN
      {"\xEF\xBC\xAA", "\xEF\xBD\x8A"},  // fullwidth J stays fullwidth
      {"\xE7\x85\xA7", "\xE7\x85\xA7"},  // no case at all
      {"J\xFFG", "j\xEF\xBF\xBDg"},      // ill-formed bytes
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lower_case(in), out) << in;
}

// Only A-Z fold: the bytes beside them ('@' '[' '`' '{'), bytes of other characters and a
// letter that lowers to ASCII under Unicode (KELVIN SIGN) stay as they are.
TEST(AsciiLower, FoldsOnlyTheAsciiLetters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Multipart/Form-DATA", "multipart/form-data"},
      {"@AZ[`az{", "@az[`az{"},
      {"M\xE2\x84\xAAV", "m\xE2\x84\xAAv"},
      {"\xC3\x9C\xC4\xB0", "\xC3\x9C\xC4\xB0"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ascii_lower(in), out) << in;
}

TEST(EqualsAsciiNocase, ComparesTheFoldedBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Thumbs.DB", "thumbs.db", true},
      {"JPG", "jpg", true},
      {"", "", true},
      {"jpg", "jpeg", false},
      {"jpg", "jp", false},
      {"@", "`", false},  // differ only in the bit that case flips in letters
      {"[", "{", false},
      {"M\xE2\x84\xAAV", "mkv", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(equals_ascii_nocase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace fennimo
