/*
 * Tests a streaming multipart parser by driving `Parser::next` over input pieces and folding its
 * events into a `Transcript` string, which is then compared with the expected text.
 * `expect_every_split` feeds one body whole, cut once at every offset, and byte by byte, and
 * requires the same transcript each time, so no result may depend on where a piece ends. The cases
 * cover delimiter lookalikes inside data, preamble and epilogue, header parameter parsing, repair
 * of names that are not UTF-8, bodies cut short, malformed bodies, the header block limit, and
 * boundary extraction from a Content-Type value.
 */
#include "server/multipart.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace fennimo::server::multipart {
namespace {

// Every event of a body as one text, data of consecutive events joined, so that any split of
// the input must give the same transcript.
struct Transcript {
  // One line per begin, end, complete or failure. All consecutive PartData bytes are joined inside
  // a single data[...], so how the parser chunks data never shows.
  std::string events;
  std::string finish;  // "ok" or the error
  bool operator==(const Transcript&) const = default;
};

// Lets gtest print both transcripts when an assertion fails.
std::ostream& operator<<(std::ostream& out, const Transcript& t) {
  return out << t.events << "| finish: " << t.finish;
}

// For each piece, `next` is called until it answers NeedMore. After the last piece, `finish` gives
// the verdict, so every transcript ends with the finish result.
Transcript run(std::string_view boundary, const std::vector<std::string_view>& pieces) {
  Parser parser(boundary);
  Transcript t;
  bool in_data = false;
  auto close_data = [&] {
    if (in_data) t.events += "]\n";
    in_data = false;
  };
  // After the first Failure no further pieces are handed to the parser, but `finish` still runs
  // and must report the same error.
  bool failed = false;
  for (std::string_view piece : pieces) {
    while (!failed) {
      Event event = parser.next(piece);
      if (std::holds_alternative<NeedMore>(event)) break;
      if (auto* d = std::get_if<PartData>(&event)) {
        // The parser must never emit an empty data event.
        EXPECT_FALSE(d->bytes.empty());
        if (!in_data) t.events += "data[";
        in_data = true;
        t.events += d->bytes;
        continue;
      }
      // Any event other than data closes an open data[ bracket before it is written.
      close_data();
      if (auto* b = std::get_if<PartBegin>(&event)) {
        t.events += "begin name=<" + b->part.name + ">";
        if (b->part.filename) t.events += " filename=<" + *b->part.filename + ">";
        if (b->part.charset) t.events += " charset=<" + *b->part.charset + ">";
        t.events += "\n";
      } else if (std::holds_alternative<PartEnd>(event)) {
        t.events += "end\n";
      } else if (std::holds_alternative<BodyComplete>(event)) {
        t.events += "complete\n";
      } else if (auto* f = std::get_if<Failure>(&event)) {
        t.events += "failure: " + f->error.message + "\n";
        failed = true;
      }
    }
  }
  close_data();
  const auto finished = parser.finish();
  t.finish = finished ? "ok" : finished.error().message;
  // The suffix tells a body cut inside a part from one cut between parts, since both may share a
  // message.
  if (!finished && parser.inside_part()) t.finish += " (inside part)";
  return t;
}

// The body whole, then cut once at every offset, then fed byte by byte: all alike.
void expect_every_split(std::string_view boundary, std::string_view body,
                        const Transcript& expected) {
  // The body as one piece comes first; if it fails, the split runs are skipped.
  ASSERT_EQ(run(boundary, {body}), expected);
  // Cuts run from 0 to the full size inclusive, so either piece may be empty.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    ASSERT_EQ(run(boundary, {body.substr(0, cut), body.substr(cut)}), expected) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  ASSERT_EQ(run(boundary, bytes), expected) << "byte by byte";
}

constexpr std::string_view boundary = "------------------------d74496d66958873e";

// Two parts in the layout curl sends. The file data ends in a lone CR, which sits right before the
// real "\r\n--" delimiter and so belongs to the data. The explicit length 13 keeps the leading NUL
// byte and drops the literal's last character.
std::string curl_like_body() {
  const std::string b(boundary);
  return "--" + b + "\r\n" +
         "Content-Disposition: form-data; name=\"Id\"\r\n\r\n"
         "set-1\r\n--" +
         b + "\r\n" +
         "Content-Disposition: form-data; name=\"file\"; filename=\"IMG_0001.HEIC\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         // Lookalikes of the delimiter: a lone CR, CR LF, CR LF dashes, the boundary one
         // byte short, and a CR at the very end of the data.
         std::string("\x00\x01\r\xff\r\n\r\n--\r\n--", 13) + b.substr(0, b.size() - 1) + "x\r\n-" +
         b + "\r" + "\r\n--" + b + "--\r\n";
}

TEST(MultipartParser, CurlBodyInEverySplit) {
  const std::string b(boundary);
  // The same data bytes as in `curl_like_body`; the parser must return them untouched.
  const std::string file_data = std::string("\x00\x01\r\xff\r\n\r\n--\r\n--", 13) +
                                b.substr(0, b.size() - 1) + "x\r\n-" + b + "\r";
  expect_every_split(boundary, curl_like_body(),
                     {"begin name=<Id>\ndata[set-1]\nend\n"
                      "begin name=<file> filename=<IMG_0001.HEIC>\ndata[" +
                          file_data + "]\nend\ncomplete\n",
                      "ok"});
}

// Bytes before the first delimiter and everything after the closing one, even a full part header,
// produce no events. A part with no headers begins with an empty name.
TEST(MultipartParser, PreambleAndEpilogueAreSkipped) {
  expect_every_split("xyz",
                     "This is the preamble.\r\n--xyz\r\n\r\nbody\r\n--xyz--\r\nepilogue"
                     "\r\n--xyz\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\n",
                     {"begin name=<>\ndata[body]\nend\ncomplete\n", "ok"});
}

// Spaces and tabs after a delimiter are padding, an empty part gives begin and end with no data,
// and a closing "--b--" needs no line break after it.
TEST(MultipartParser, EmptyPartsPaddingAndClosingWithoutLineBreak) {
  expect_every_split("b",
                     "--b \t\r\nContent-Disposition: form-data; name=a\r\n\r\n"
                     "\r\n--b\r\nContent-Disposition: form-data; name=c\r\n\r\nx\r\n--b--",
                     {"begin name=<a>\nend\nbegin name=<c>\ndata[x]\nend\ncomplete\n", "ok"});
}

// Header and parameter names match in any case. A quoted value keeps ; and escaped quotes, and an
// indented line continues the header before it. A backslash before anything but a quote or
// backslash stays, so C:\Users\a\clip.mp4 survives. The charset comes from Content-Type, unknown
// headers are ignored, and filename="" is an empty filename rather than none.
TEST(MultipartParser, QuotedEscapedAndFoldedParameters) {
  const std::string body =
      "--b\r\n"
      "content-disposition: form-data; NAME=\"a \\\"quoted\\\" name; with semicolon\"\r\n"
      "\r\nv1\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"file\";\r\n"
      "  filename=\"C:\\Users\\a\\clip.mp4\"\r\n\r\nv2\r\n--b\r\n"
      "Content-Disposition: form-data; name=plain; filename=\"back\\\\slash\"\r\n"
      "Content-Type: text/plain; charset=\"ISO-8859-1\"\r\n"
      "X-Other: ignored\r\n\r\nv3\r\n--b\r\n"
      "Content-Disposition: form-data; filename=\"\"\r\n\r\n\r\n--b--\r\n";
  expect_every_split("b", body,
                     {"begin name=<a \"quoted\" name; with semicolon>\ndata[v1]\nend\n"
                      "begin name=<file> filename=<C:\\Users\\a\\clip.mp4>\ndata[v2]\nend\n"
                      "begin name=<plain> filename=<back\\slash> charset=<ISO-8859-1>\n"
                      "data[v3]\nend\n"
                      "begin name=<> filename=<>\nend\ncomplete\n",
                      "ok"});
}

// The stray byte 0xFF becomes U+FFFD (EF BF BD), while the valid three-byte sequence in the
// filename passes through unchanged.
TEST(MultipartParser, NamesThatAreNotUtf8AreMadeValid) {
  expect_every_split(
      "b",
      "--b\r\nContent-Disposition: form-data; name=\"x\xff\"; "
      "filename=\"\xe7\x85\xa7.jpg\"\r\n\r\n\r\n--b--",
      {"begin name=<x\xEF\xBF\xBD> filename=<\xe7\x85\xa7.jpg>\nend\ncomplete\n", "ok"});
}

TEST(MultipartParser, BodyCutOffInsideAPart) {
  const std::string body = curl_like_body();
  // The first "\r\n--" after "filename" lies inside the data. Adding 5 keeps those four bytes plus
  // the following CR, so the body ends "...\r\n--\r".
  const auto cut = body.find("\r\n--", body.find("filename")) + 5;
  expect_every_split(boundary, std::string_view(body).substr(0, cut),
                     {"begin name=<Id>\ndata[set-1]\nend\n"
                      "begin name=<file> filename=<IMG_0001.HEIC>\ndata[" +
                          // The final CR may begin a delimiter, so it is held back.
                          std::string("\x00\x01\r\xff\r\n\r\n--", 10) + "]\n",
                      "multipart body ended inside a part (inside part)"});
}

// A body that stops after a delimiter, after its line break, or partway through a header line
// reports the between-parts error, with no begin for the unfinished header.
TEST(MultipartParser, BodyEndingBetweenParts) {
  const std::string end_of_part = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b";
  for (const std::string& body :
       {end_of_part, end_of_part + "\r\n", end_of_part + "\r\nContent-Disposition: form"}) {
    expect_every_split(
        "b", body,
        {"begin name=<a>\ndata[x]\nend\n", "multipart body ended before its closing delimiter"});
  }
  // Empty input, and input with no delimiter, give no events and still fail at finish.
  expect_every_split("b", "", {"", "multipart body ended before its closing delimiter"});
  expect_every_split("b", "no delimiter at all\r\n--",
                     {"", "multipart body ended before its closing delimiter"});
}

// Each body yields the events before its fault, then one failure, and `finish` repeats that error.
// The 300 spaces are padding too long to accept. Only the whole body and byte-by-byte feeding are
// checked here.
TEST(MultipartParser, MalformedBodiesFailWhereTheFaultIs) {
  struct Case {
    std::string body;
    std::string events;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"--b\r\n\r\nx\r\n--bc\r\n", "begin name=<>\ndata[x]\nend\n",
       "malformed multipart delimiter line"},
      {"--b-\r\n", "", "malformed multipart delimiter line"},
      {"--b \r \n", "", "malformed multipart delimiter line"},
      {"--b\r\nno colon here\r\n\r\n", "", "malformed multipart part header"},
      {"--b\r\n" + std::string(max_header_block + 10, 'a'), "",
       "multipart part header block too large"},
      {"--b" + std::string(300, ' ') + "\r\n", "", "malformed multipart delimiter line"},
  };
  for (const auto& c : cases) {
    const Transcript expected{c.events + "failure: " + c.error + "\n", c.error};
    ASSERT_EQ(run("b", {c.body}), expected) << c.body.substr(0, 40);
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.body.size(); ++i)
      bytes.push_back(std::string_view(c.body).substr(i, 1));
    ASSERT_EQ(run("b", bytes), expected) << c.body.substr(0, 40);
  }
}

TEST(MultipartParser, HeaderBlockJustUnderTheLimitIsAccepted) {
  // "X-Pad: " is 7 bytes plus max-9 fill plus CR LF, so the line is exactly `max_header_block`
  // bytes. It is accepted, while a block 10 bytes past the limit fails above.
  const std::string header = "X-Pad: " + std::string(max_header_block - 9, 'p');  // + CR LF
  const std::string body = "--b\r\n" + header + "\r\n\r\nx\r\n--b--";
  EXPECT_EQ(run("b", {body}), (Transcript{"begin name=<>\ndata[x]\nend\ncomplete\n", "ok"}));
}

TEST(MultipartParser, LargePiecesComeOutAsFewDataEvents) {
  // With 1 MiB of data available at once, a single PartData event carries all of it; the parser
  // does not cut data into fixed chunks.
  const std::string data(1 << 20, 'z');
  const std::string body = "--b\r\n\r\n" + data + "\r\n--b--";
  Parser parser("b");
  std::string_view input = body;
  int data_events = 0;
  std::size_t data_bytes = 0;
  for (;;) {
    Event event = parser.next(input);
    if (std::holds_alternative<NeedMore>(event)) break;
    if (auto* d = std::get_if<PartData>(&event)) {
      ++data_events;
      data_bytes += d->bytes.size();
    }
  }
  EXPECT_EQ(data_events, 1);
  EXPECT_EQ(data_bytes, data.size());
  EXPECT_TRUE(parser.finish());
}

// Type and parameter names match in any case, spaces around ; are allowed, quotes are removed, and
// other parameters are skipped. A missing or empty boundary, another multipart subtype, or an
// empty value gives nullopt, as does a 201-byte boundary.
TEST(BoundaryFromContentType, AcceptsOnlyFormDataWithABoundary) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data ; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data;charset=utf-8;boundary=x-1", "x-1"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boundary_from_content_type(c.content_type), c.boundary) << c.content_type;
  EXPECT_EQ(boundary_from_content_type("multipart/form-data; boundary=" + std::string(201, 'x')),
            std::nullopt);
}

}  // namespace
}  // namespace fennimo::server::multipart
