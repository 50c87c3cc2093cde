/*
 * Checks the server's text decoding against tables of cases: encoding_for_label turns a charset
 * label into a canonical encoding name or nothing, and decode_text turns bytes plus an optional
 * label into UTF-8. Each test loops over its table and tags any failure with the row's input.
 */
#include "server/text_decode.hpp"

#include <gtest/gtest.h>

namespace fennimo::server {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character every malformed sequence must decode to.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// The rows show labels matched regardless of case and surrounding whitespace, and an empty or
// unknown label yielding no encoding rather than a near match.
TEST(EncodingForLabel, FollowsTheWhatwgTableNotIcu) {
  struct Case {
    std::string_view label;
    // std::nullopt means the label must be rejected.
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},         {" UTF8\t", "UTF-8"},          {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"}, {"ascii", "windows-1252"}, {"gb2312", "GBK"},
      {"GB_2312-80", "GBK"},      {"gb18030", "gb18030"},        {"shift_jis", "Shift_JIS"},
      {"utf-16", "UTF-16LE"},     {"utf-16be", "UTF-16BE"},      {"iso-8859-9", "windows-1254"},
      {"iso-2022-kr", "replacement"}, {"koi8-ru", "KOI8-U"},     {"x-user-defined", "x-user-defined"},
      {"utf-7", std::nullopt},    {"", std::nullopt},            {"latin-1", std::nullopt},
  };
  // Streaming the label names the failing row, since EXPECT_EQ alone would print only the two
  // encodings.
  for (const auto& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

TEST(DecodeText, LabelledEncodingsBomsAndMalformedBytes) {
  struct Case {
    std::string bytes;
    // std::nullopt stands for no label; the rows show the bytes are then read as UTF-8, as with an
    // unrecognised label.
    std::optional<std::string_view> charset;
    std::string text;
  };
  // Rows holding NUL bytes build their std::string with an explicit length, or the literal would
  // end at the first NUL.
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"caf\xE9", "latin1", "caf\xC3\xA9"},
      // windows-1252, not ISO-8859-1: 0x80 is the euro sign, 0x81 stays a C1 control.
      {"\x80\x81", "iso-8859-1", "\xE2\x82\xAC\xC2\x81"},
      {"\xD5\xD5\xC6\xAC", "gb2312", "\xE7\x85\xA7\xE7\x89\x87"},  // 照片 in GBK
      {"\x81\x30\x81\x30", "gbk", "\xC2\x80"},                     // four-byte GB18030 form
      {"\x82\xA0", "sjis", "\xE3\x81\x82"},                        // あ
      {"\xE1", "koi8-r", "\xD0\x90"},                               // А
      {"\xAA", "iso-8859-16", "\xC8\x98"},                         // Ș, missing from ICU's data
      {"\x41\x80", "x-user-defined", "A\xEF\x9E\x80"},
      {"anything", "hz-gb-2312", std::string(fffd)},
      {"", "replacement", ""},
      {"ok", "no-such-label", "ok"},
      // Malformed sequences become U+FFFD, never U+001A.
      {"a\xFF" "b", std::nullopt, "a" + std::string(fffd) + "b"},
      {"\xE7\x85", "utf-8", std::string(fffd)},
      {"\xED\xA0\x80", std::nullopt, std::string(fffd) + std::string(fffd) + std::string(fffd)},
      {"\xA1", "iso-8859-3", "\xC4\xA6"},
      {"\xA5", "iso-8859-3", std::string(fffd)},
      {"\x81", "sjis", std::string(fffd)},
      // A byte-order mark decides and is dropped, whatever the label says.
      {"\xEF\xBB\xBFx", "latin1", "x"},
      {std::string("\xFF\xFE" "A\0B\0", 6), "latin1", "AB"},
      {std::string("\xFE\xFF\0A\0B", 6), std::nullopt, "AB"},
      {std::string("A\0\0", 3), "utf-16le", std::string("A", 1) + std::string(fffd)},
      {std::string("\0A", 2), "utf-16be", "A"},
      // No trimming.
      {" a \r\n", std::nullopt, " a \r\n"},
  };
  // The failure message prints the raw input and "(none)" when no label was given.
  for (const auto& c : cases)
    EXPECT_EQ(decode_text(c.bytes, c.charset), c.text)
        << c.bytes << " as " << c.charset.value_or("(none)");
}

}  // namespace
}  // namespace fennimo::server
