#include "base/utf8.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace fennimo {
namespace {

// One U+FFFD per maximal subpart of an ill-formed sequence: a lead byte and the continuation
// bytes that could still have completed it are replaced together; any byte that cannot start
// or continue a sequence is replaced alone.
TEST(LossyUtf8, OneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\xE7\x85\xA7\xF0\x9F\x98\x80", "\xE7\x85\xA7\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // C1 controls and U+10FFFF are well-formed.
      {"\xC2\x80\xC2\x9F\xF4\x8F\xBF\xBF", "\xC2\x80\xC2\x9F\xF4\x8F\xBF\xBF"},
      // Cut short, at the end or before another character.
      {"\xC3", r},
      {"\xE7\x85", r},
      {"\xF0\x9F\x98", r},
      {"\xE7\x85x", r + "x"},
      {"\xF0\x9F\x98\xE7\x85\xA7", r + "\xE7\x85\xA7"},
      // Stray continuation bytes.
      {"\x80", r},
      {"\xBF\x80", r + r},
      // Overlong forms: C0 and C1 never lead; E0 and F0 reject their low second bytes.
      {"\xC0\xAF", r + r},
      {"\xC1\xBF", r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"\xE0\x9F\xBF", r + r + r},
      {"\xF0\x8F\xBF\xBF", r + r + r + r},
      // Surrogates, alone or paired.
      {"\xED\xA0\x80", r + r + r},
      {"\xED\xA0\x80\xED\xB0\x80", r + r + r + r + r + r},
      // Past U+10FFFF, and bytes that are never UTF-8.
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF5\x80\x80\x80", r + r + r + r},
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"\xFE\xFF", r + r},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r + r + r + r + "A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << testing::PrintToString(in);
}

// Each scalar value at the edges of the four sequence lengths decodes from the bytes the
// encoder writes for it, all of them taken.
TEST(Utf8, EncodesAndDecodesEverySequenceLength) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [scalar, bytes] : cases) {
    std::string written;
    append_utf8(written, scalar);
    EXPECT_EQ(written, bytes);
    const Utf8Step step = decode_utf8(bytes + "x");
    EXPECT_TRUE(step.well_formed) << testing::PrintToString(bytes);
    EXPECT_EQ(step.scalar, scalar);
    EXPECT_EQ(step.length, bytes.size());
    EXPECT_TRUE(is_valid_utf8(bytes));
  }
}

// An ill-formed start takes the bytes that could still have completed it, and never fewer
// than one, so that whoever walks the text moves on.
TEST(Utf8, IllFormedStepTakesItsMaximalSubpart) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"\x80", 1},     {"\xC0\xAF", 1},     {"\xC3", 1},      {"\xC3x", 1},    {"\xE0\x80\x80", 1},
      {"\xE0\xA0", 2}, {"\xED\xA0\x80", 1}, {"\xE7\x85x", 2}, {"\xF0\x8F", 1}, {"\xF0\x9F\x98", 3},
      {"\xF4\x90", 1}, {"\xF5\x80", 1},     {"\xFF", 1},
  };
  for (const auto& [bytes, length] : cases) {
    const Utf8Step step = decode_utf8(bytes);
    EXPECT_FALSE(step.well_formed) << testing::PrintToString(bytes);
    EXPECT_EQ(step.length, length) << testing::PrintToString(bytes);
    EXPECT_FALSE(is_valid_utf8(bytes));
  }
}

// A name cut to a byte limit keeps whole characters: the cut moves back to the start of the
// character it would split, and a cut between characters stays where it is.
TEST(Utf8, CutMovesBackToTheStartOfTheCharacterItSplits) {
  const std::string text = "ab\xE7\x85\xA7\xF0\x9F\x98\x80";  // a, b, U+7167, U+1F600
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {2, 2}, {3, 2}, {4, 2}, {5, 5}, {6, 5}, {8, 5}, {9, 9}, {20, 9},
  };
  for (const auto& [at, cut] : cases) EXPECT_EQ(utf8_cut_before(text, at), cut) << at;
  // Stray continuation bytes at the start leave nothing to keep before them.
  EXPECT_EQ(utf8_cut_before("\x80\x80x", 1), 0u);
}

// A chunk read from a file may end inside a character; only a start that the next chunk can
// still complete is held back, anything ill-formed is left for the check to find.
TEST(Utf8, CompleteLengthHoldsBackOnlyACharacterCutShort) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3", 1},
      {"a\xC3\xA9", 3},
      {"a\xE7\x85", 1},
      {"a\xE7", 1},
      {"a\xF0\x9F\x98", 1},
      {"a\xF0\x9F\x98\x80", 5},
      {"\xF0\x9F", 0},
      // Not the start of anything well-formed: kept, so the check sees it at once.
      {"a\xE0\x80", 3},
      {"a\xED\xA0", 3},
      {"a\xC0", 2},
      {"a\xF5\x80", 3},
      {"a\x80\x80\x80", 4},
  };
  for (const auto& [bytes, length] : cases)
    EXPECT_EQ(utf8_complete_length(bytes), length) << testing::PrintToString(bytes);
}

}  // namespace
}  // namespace fennimo
