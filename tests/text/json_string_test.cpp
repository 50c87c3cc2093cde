#include "text/json_string.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/reply.hpp"

namespace fennimo::text {
namespace {

// The document writer is the reference: the bytes must not change when a reply is written
// straight into its text instead.
std::string document_bytes(const std::string& text) {
  return http::json_text(nlohmann::json(text));
}

std::string written(std::string_view text) {
  std::string out = "[";  // text already in the buffer stays as it is
  append_json_string(out, text);
  return out.substr(1);
}

std::string all_controls() {
  std::string text;
  for (char c = 0; c < 0x20; ++c) text += c;
  return text;
}

TEST(JsonString, WritesTheBytesOfTheDocumentWriter) {
  using namespace std::string_literals;
  const std::vector<std::string> cases = {
      "",
      "IMG_0001.HEIC",
      all_controls(),
      "a\0b"s,
      "say \"hi\"",
      "C:\\photos\\",
      "a/b",
      "\x7f",
      "\xc2\x80\xc2\xa0",          // U+0080, no-break space
      "\xe2\x80\xa8\xe2\x80\xa9",  // line and paragraph separators
      "\xef\xbb\xbf\xef\xbf\xbd",  // byte order mark, replacement character
      "照片_2024.jpg",
      "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // U+1F600, U+10FFFF
      "\x80",
      "\xff\xfe",
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\x80",      // overlong NUL
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xf5\x80\x80\x80",
      "ab\xe2\x82",                    // cut off at the end
      "\xe2\x82z",                     // cut off by ASCII
      "\xf0\x9f\x98\"\n",              // cut off by characters that are escaped
      "\xf0\x9f\x98\xf0\x9f\x98\x80",  // cut off by a whole character
      "\t\xe9t\xc3\xa9\\",             // Latin-1 beside UTF-8
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(written(text), document_bytes(text));
  }
}

TEST(JsonString, EscapesControlsInLowerCaseAndLeavesTheRestAsItStands) {
  EXPECT_EQ(written("\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\"\\\x7f/"),
            R"("\u0001\b\t\n\u000b\f\r\u001f\"\\)"
            "\x7f/\"");
  EXPECT_EQ(written("\xe2\x80\xa8"), "\"\xe2\x80\xa8\"");
  EXPECT_EQ(written("\xffok\xed\xa0\x80"),
            "\"\xef\xbf\xbdok\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

// Every text of one or two bytes, then many short texts built from the bytes where UTF-8
// decoders differ: lead bytes at the edges of their ranges, continuation bytes, escapes.
TEST(JsonString, AgreesWithTheDocumentWriterOnEveryShortText) {
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    ASSERT_EQ(written(one), document_bytes(one)) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two = one + static_cast<char>(b);
      ASSERT_EQ(written(two), document_bytes(two)) << a << ' ' << b;
    }
  }
  using namespace std::string_view_literals;
  constexpr auto edges =
      "\x00\x1f \"\\\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1"
      "\xec\xed\xee\xef\xf0\xf1\xf3\xf4\xf5\xff"
      "a"sv;
  std::mt19937 random(13);
  std::uniform_int_distribution<std::size_t> pick(0, edges.size() - 1);
  std::uniform_int_distribution<int> length(3, 8);
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += edges[pick(random)];
    ASSERT_EQ(written(text), document_bytes(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace fennimo::text
