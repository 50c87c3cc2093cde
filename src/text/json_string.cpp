#include "text/json_string.hpp"

#include <array>

#include "base/utf8.hpp"

namespace fennimo::text {
namespace {

// The escape of each byte below 0x20; the document writer uses the short forms where JSON has
// them and \u00xx in lower case for the rest.
constexpr std::array<std::string_view, 0x20> control_escapes = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

// Escapes byte by byte, which is right for valid UTF-8: every byte of a multi-byte sequence is
// 0x80 or above and stands as it is. Tells whether it met such a byte.
bool append_escaped(std::string& out, std::string_view text) {
  bool beyond_ascii = false;
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') {
      beyond_ascii |= c >= 0x80;
      continue;
    }
    out.append(text, plain_from, i - plain_from);
    if (c < 0x20)
      out.append(control_escapes[c]);
    else
      out.append({'\\', static_cast<char>(c)});
    plain_from = i + 1;
  }
  out.append(text, plain_from);
  return beyond_ascii;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const std::size_t start = out.size();
  // Only a text beyond ASCII needs the UTF-8 check, and only an ill-formed one is written again.
  if (append_escaped(out, text) && !is_valid_utf8(text)) {
    out.resize(start);
    append_escaped(out, lossy_utf8(text));
  }
  out.push_back('"');
}

}  // namespace fennimo::text
