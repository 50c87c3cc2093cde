// A multipart body as any phone on the network may send it. Input: the first byte chooses how
// the body is cut into pieces, then the boundary up to a line feed, then the body.
// Checked: the events do not depend on the cut; part data never outgrows the body; the names
// of parts sanitise to plain file-name components; decoded text is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "server/file_names.hpp"
#include "server/multipart.hpp"
#include "text/text_decode.hpp"

namespace {

using namespace fennimo::server;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void check_name(const std::string& raw) {
  check(fennimo::is_valid_utf8(raw));
  const std::string stored = sanitize_filename(raw);
  check(!stored.empty() && stored.front() != '.');
  for (const char c : stored) {
    const bool letter_or_digit =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    check(letter_or_digit || c == '-' || c == '.' || c == '_');
  }
  (void)is_allowed_media_extension(raw);
}

// Every event as (kind, text); consecutive data events are joined, since where data is cut
// depends on the pieces.
using Transcript = std::vector<std::pair<char, std::string>>;

Transcript transcript(std::string_view boundary, std::string_view body, std::size_t piece) {
  multipart::Parser parser(boundary);
  Transcript out;
  std::size_t data_bytes = 0;
  bool failed = false;
  for (std::size_t at = 0; at < body.size() && !failed; at += piece) {
    std::string_view input = body.substr(at, piece);
    for (;;) {
      multipart::Event event = parser.next(input);
      if (std::holds_alternative<multipart::NeedMore>(event)) break;
      if (auto* part_data = std::get_if<multipart::PartData>(&event)) {
        check(!part_data->bytes.empty());
        data_bytes += part_data->bytes.size();
        if (out.empty() || out.back().first != 'd') out.emplace_back('d', "");
        out.back().second.append(part_data->bytes);
        continue;
      }
      if (auto* begin = std::get_if<multipart::PartBegin>(&event)) {
        check_name(begin->part.name);
        if (begin->part.filename) check_name(*begin->part.filename);
        out.emplace_back('b', begin->part.name + "/" + begin->part.filename.value_or("-") + "/" +
                                  begin->part.charset.value_or("-"));
        if (begin->part.charset) {
          check(fennimo::is_valid_utf8(
              fennimo::text::decode_text(body.substr(0, 64), *begin->part.charset)));
        }
      } else if (std::holds_alternative<multipart::PartEnd>(event)) {
        out.emplace_back('e', "");
      } else if (std::holds_alternative<multipart::BodyComplete>(event)) {
        out.emplace_back('c', "");
      } else if (auto* failure = std::get_if<multipart::Failure>(&event)) {
        out.emplace_back('f', failure->error.message);
        failed = true;
        break;
      }
    }
  }
  check(data_bytes <= body.size());
  const auto finished = parser.finish();
  out.emplace_back('z', finished ? "ok" : finished.error().message);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto line_end = rest.find('\n');
  if (line_end == std::string_view::npos || line_end == 0 || line_end > 100) return 0;
  const std::string_view boundary = rest.substr(0, line_end);
  if (boundary.find('\r') != std::string_view::npos) return 0;
  const std::string_view body = rest.substr(line_end + 1);
  check(transcript(boundary, body, body.size() + 1) == transcript(boundary, body, piece));
  return 0;
}
