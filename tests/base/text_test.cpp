#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

}  // namespace
}  // namespace fennimo
