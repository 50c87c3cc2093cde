/*
 * Checks label lookup and decoding to UTF-8 against tables of cases, each compared with EXPECT_EQ
 * so that every failing case is reported with its input. Labels are matched after trimming and
 * without regard to case, and unknown labels give no encoding. Decoding replaces malformed bytes
 * with U+FFFD, lets a byte-order mark override the label, and never trims. The later tables pin
 * down single decoders byte by byte, and one table runs through both gb18030 and gbk.
 */
#include "text/text_decode.hpp"

#include <gtest/gtest.h>

namespace fennimo::text {
namespace {

// The three UTF-8 bytes of U+FFFD, which stand in for malformed input in the expected texts.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

TEST(EncodingForLabel, FollowsTheWhatwgTableNotIcu) {
  // One lookup: a label and the encoding name it should give.
  struct Case {
    std::string_view label;
    // nullopt means the lookup must find nothing, as for an empty or unsupported label.
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {" UTF8\t", "UTF-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"gb2312", "GBK"},
      {"GB_2312-80", "GBK"},
      {"gb18030", "gb18030"},
      {"shift_jis", "Shift_JIS"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"iso-8859-9", "windows-1254"},
      {"iso-2022-kr", "replacement"},
      {"koi8-ru", "KOI8-U"},
      {"x-user-defined", "x-user-defined"},
      {"utf-7", std::nullopt},
      {"", std::nullopt},
      {"latin-1", std::nullopt},
  };
  // The label is streamed into the message so a failure names its case; two empty optionals
  // compare equal.
  for (const auto& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

TEST(DecodeText, LabelledEncodingsBomsAndMalformedBytes) {
  // Raw input bytes, an optional charset label and the expected UTF-8 text; the length-taking
  // std::string constructor keeps the embedded NULs of the UTF-16 cases.
  struct Case {
    std::string bytes;
    std::optional<std::string_view> charset;
    std::string text;
  };
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"caf\xE9", "latin1", "caf\xC3\xA9"},
      // windows-1252, not ISO-8859-1: 0x80 is the euro sign, 0x81 stays a C1 control.
      {"\x80\x81", "iso-8859-1", "\xE2\x82\xAC\xC2\x81"},
      {"\xD5\xD5\xC6\xAC", "gb2312", "\xE7\x85\xA7\xE7\x89\x87"},  // 照片 in GBK
      {"\x81\x30\x81\x30", "gbk", "\xC2\x80"},                     // four-byte GB18030 form
      {"\x82\xA0", "sjis", "\xE3\x81\x82"},                        // あ
      {"\xE1", "koi8-r", "\xD0\x90"},                              // А
      {"\xAA", "iso-8859-16", "\xC8\x98"},                         // Ș, missing from ICU's data
      {"\x41\x80", "x-user-defined", "A\xEF\x9E\x80"},
      {"anything", "hz-gb-2312", std::string(fffd)},
      {"", "replacement", ""},
      {"ok", "no-such-label", "ok"},
      // Malformed sequences become U+FFFD, never U+001A.
      {"a\xFF"
       "b",
       std::nullopt, "a" + std::string(fffd) + "b"},
      {"\xE7\x85", "utf-8", std::string(fffd)},
      {"\xED\xA0\x80", std::nullopt, std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xA1", "iso-8859-3", "\xC4\xA6"},
      {"\xA5", "iso-8859-3", std::string(fffd)},
      {"\x81", "sjis", std::string(fffd)},
      // A byte-order mark decides and is dropped, whatever the label says.
      {"\xEF\xBB\xBFx", "latin1", "x"},
      {std::string("\xFF\xFE"
                   "A\0B\0",
                   6),
       "latin1", "AB"},
      {std::string("\xFE\xFF\0A\0B", 6), std::nullopt, "AB"},
      {std::string("A\0\0", 3), "utf-16le", std::string("A", 1) + std::string(fffd)},
      {std::string("\0A", 2), "utf-16be", "A"},
      // No trimming.
      {" a \r\n", std::nullopt, " a \r\n"},
  };
  // Traced case: the bytes ED A0 80 with no label give three U+FFFD, one per byte rather than one
  // for the whole sequence, and A 00 00 read as utf-16le gives A followed by a single U+FFFD for
  // the lone trailing byte.
  for (const auto& c : cases)
    EXPECT_EQ(decode_text(c.bytes, c.charset), c.text)
        << c.bytes << " as " << c.charset.value_or("(none)");
}

// The expected texts are written as code points.
std::string utf8(const char8_t* text) {
  // char8_t text may be read through a const char pointer; the string stops at the first NUL,
  // which none of the expected texts contain.
  return reinterpret_cast<const char*>(text);
}

TEST(DecodeText, AsTheEncodingStandardsDecodersAndIndexes) {
  using namespace std::string_view_literals;
  // Bytes, a charset label that every case gives, and the expected text as a u8 literal so that
  // code points can be written as escapes.
  struct Case {
    std::string_view bytes;
    std::string_view charset;
    const char8_t* text;
  };
  const Case cases[] = {
      // Where ICU's converters differ from the standard's indexes and decoders.
      {"\xAE"sv, "koi8-u", u8"\u045E"},
      {"\xBE"sv, "koi8-u", u8"\u040E"},
      {"\xDB\xDC\xDD\xDE"sv, "windows-874", u8"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xFC\xFD\xFE\xFF"sv, "windows-874", u8"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xAA"sv, "windows-1253", u8"\uFFFD"},
      {"\xCA"sv, "windows-1255", u8"\u05BA"},
      {"\x80"sv, "gbk", u8"\u20AC"},
      {"\x80"sv, "gb18030", u8"\u20AC"},
      {"\x80"sv, "shift_jis", u8"\u0080"},
      {"\x80"sv, "euc-kr", u8"\uFFFD"},
      {"\x80\x41"sv, "euc-kr", u8"\uFFFD\u0041"},
      {"\x88\x40"sv, "big5", u8"\u31C0"},
      {"\x88\x62"sv, "big5", u8"\u00CA\u0304"},
      {"\x88\x64"sv, "big5", u8"\u00CA\u030C"},
      {"\x88\xA3"sv, "big5", u8"\u00EA\u0304"},
      {"\x88\xA5"sv, "big5", u8"\u00EA\u030C"},
      // The decoders' own rules: a trail byte that fails is read again when it is ASCII,
      // the four-byte gb18030 form, the escapes of ISO-2022-JP, surrogates of UTF-16.
      {"\xA4\xA4"sv, "big5", u8"\u4E2D"},
      {"\x81\x41"sv, "big5", u8"\uFFFD\u0041"},
      {"\xA4"sv, "big5", u8"\uFFFD"},
      {"\x81\x30\x81\x30"sv, "gb18030", u8"\u0080"},
      {"\x84\x31\xA4\x39"sv, "gb18030", u8"\uFFFF"},
      {"\xE3\x32\x9A\x35"sv, "gb18030", u8"\U0010FFFF"},
      {"\x81\x30"sv, "gb18030", u8"\uFFFD"},
      {"\x81\x30\x81\x41"sv, "gb18030", u8"\uFFFD\u0030\u4E04"},
      {"\xA8\xBC"sv, "gb18030", u8"\u1E3F"},
      {"\x8E\xA1"sv, "euc-jp", u8"\uFF61"},
      {"\x8F\xB0\xA1"sv, "euc-jp", u8"\u4E02"},
      {"\xA4\xA2"sv, "euc-jp", u8"\u3042"},
      {"\xA4\x41"sv, "euc-jp", u8"\uFFFD\u0041"},
      {"\xF0\x40"sv, "shift_jis", u8"\uE000"},
      {"\x82\x41"sv, "shift_jis", u8"\uFFFD\u0041"},
      {"\xA1"sv, "shift_jis", u8"\uFF61"},
      {"\x1B\x24\x42\x24\x22\x00"sv, "iso-2022-jp", u8"\u3042\uFFFD"},
      {"\x1B\x28\x4A\x5C\x7E"sv, "iso-2022-jp", u8"\u00A5\u203E"},
      {"\x1B\x28\x49\x21\x2F"sv, "iso-2022-jp", u8"\uFF61\uFF6F"},
      {"\x1B\x28\x42\x1B\x28\x42"sv, "iso-2022-jp", u8"\uFFFD"},
      {"\x1B\x24\x41"sv, "iso-2022-jp", u8"\uFFFD\u0024\u0041"},
      {"\x0E"sv, "iso-2022-jp", u8"\uFFFD"},
      {"\x3D\xD8\x00\xDE"sv, "utf-16le", u8"\U0001F600"},
      {"\x3D\xD8\x41\x00"sv, "utf-16le", u8"\uFFFD\u0041"},
      {"\xDC\x00"sv, "utf-16be", u8"\uFFFD"},
      {"\x00"sv, "utf-16be", u8"\uFFFD"},
      {"\xFF"sv, "x-mac-cyrillic", u8"\u20AC"},
      {"\xE0"sv, "iso-8859-8-i", u8"\u05D0"},
      {"\x81"sv, "windows-1252", u8"\u0081"},
      {"\xF0"sv, "ibm866", u8"\u0401"},
  };
  // Worked case: the gb18030 bytes 81 30 81 41 give U+FFFD, then 0x30 read as ASCII, then 81 41
  // decoded as a two-byte pair, so the failed four-byte sequence costs one replacement and the
  // bytes after its first are read again.
  for (const auto& c : cases)
    EXPECT_EQ(decode_text(c.bytes, c.charset), utf8(c.text)) << c.charset << " " << c.bytes;
}

// The gb18030 index of GB18030-2022 gives these two-byte sequences real characters where the
// older index had private-use code points; GBK reads the same index.
TEST(DecodeText, Gb18030TwoByteSequencesOfThe2022Index) {
  using namespace std::string_view_literals;
  // Each case holds only bytes and the expected text, because the loop below supplies the label.
  struct Case {
    std::string_view bytes;
    const char8_t* text;
  };
  const Case cases[] = {
      {"\xA6\xD9"sv, u8"\uFE10"},
      {"\xA6\xDA"sv, u8"\uFE12"},
      {"\xA6\xDB"sv, u8"\uFE11"},
      {"\xA6\xDC"sv, u8"\uFE13"},
      {"\xA6\xDD"sv, u8"\uFE14"},
      {"\xA6\xDE"sv, u8"\uFE15"},
      {"\xA6\xDF"sv, u8"\uFE16"},
      {"\xA6\xEC"sv, u8"\uFE17"},
      {"\xA6\xED"sv, u8"\uFE18"},
      {"\xA6\xF3"sv, u8"\uFE19"},
      {"\xFE\x59"sv, u8"\u9FB4"},
      {"\xFE\x61"sv, u8"\u9FB5"},
      {"\xFE\x66"sv, u8"\u9FB6"},
      {"\xFE\x67"sv, u8"\u9FB7"},
      {"\xFE\x6D"sv, u8"\u9FB8"},
      {"\xFE\x7E"sv, u8"\u9FB9"},
      {"\xFE\x90"sv, u8"\u9FBA"},
      {"\xFE\xA0"sv, u8"\u9FBB"},
      // Their neighbours kept their code points.
      {"\xA6\xE0"sv, u8"\uFE35"},
      {"\xA6\xF4"sv, u8"\uFE33"},
      {"\xFE\x5A"sv, u8"\u359E"},
  };
  // Both labels run the same table, so gbk is held to the same two-byte mappings as gb18030.
  for (const std::string_view label : {"gb18030", "gbk"})
    for (const auto& c : cases)
      EXPECT_EQ(decode_text(c.bytes, label), utf8(c.text)) << label << " " << c.bytes;
}

}  // namespace
}  // namespace fennimo::text
