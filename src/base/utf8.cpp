#include "base/utf8.hpp"

#include <algorithm>

namespace fennimo {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// What a byte that begins a multi-byte sequence says about the rest of it: how many continuation
// bytes follow and, for the second byte alone, a narrower range. That range is what rules out
// overlong forms, surrogates and values past U+10FFFF.
struct Lead {
  std::size_t need = 0;  // continuation bytes; 0 for a byte that begins no sequence
  unsigned char low = 0x80, high = 0xBF;
  char32_t bits = 0;
};

Lead lead_of(unsigned char byte) {
  Lead lead;
  if (byte >= 0xC2 && byte <= 0xDF) {
    lead.need = 1, lead.bits = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    lead.need = 2, lead.bits = byte & 0x0F;
    if (byte == 0xE0) lead.low = 0xA0;
    if (byte == 0xED) lead.high = 0x9F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    lead.need = 3, lead.bits = byte & 0x07;
    if (byte == 0xF0) lead.low = 0x90;
    if (byte == 0xF4) lead.high = 0x8F;
  }
  return lead;
}

}  // namespace

Utf8Step decode_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  if (s[0] < 0x80) return {s[0], 1, true};
  const Lead lead = lead_of(s[0]);
  if (lead.need == 0) return {0, 1, false};

  char32_t scalar = lead.bits;
  std::size_t length = 1;
  while (length <= lead.need && length < bytes.size()) {
    const unsigned char c = s[length];
    if (c < (length == 1 ? lead.low : 0x80) || c > (length == 1 ? lead.high : 0xBF)) break;
    scalar = (scalar << 6) | (c & 0x3F);
    ++length;
  }
  if (length == lead.need + 1) return {scalar, length, true};
  return {0, length, false};
}

std::size_t utf8_cut_before(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && is_utf8_continuation(text[at])) --at;
  return at;
}

std::size_t utf8_complete_length(std::string_view bytes) {
  // A sequence is at most four bytes long, so only the last three can begin one that is cut.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t start = bytes.size() - back;
    if (is_utf8_continuation(bytes[start])) continue;
    const Lead lead = lead_of(static_cast<unsigned char>(bytes[start]));
    // Cut short: a lead that wants more bytes than there are, and nothing ill-formed so far.
    if (back <= lead.need && decode_utf8(bytes.substr(start)).length == back) return start;
    return bytes.size();
  }
  return bytes.size();
}

void append_utf8(std::string& out, char32_t scalar) {
  const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
  if (scalar < 0x80) {
    put(scalar);
  } else if (scalar < 0x800) {
    put(0xC0 | scalar >> 6);
    put(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    put(0xE0 | scalar >> 12);
    put(0x80 | (scalar >> 6 & 0x3F));
    put(0x80 | (scalar & 0x3F));
  } else {
    put(0xF0 | scalar >> 18);
    put(0x80 | (scalar >> 12 & 0x3F));
    put(0x80 | (scalar >> 6 & 0x3F));
    put(0x80 | (scalar & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(text.substr(i));
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t kept = 0;  // start of the well-formed run not yet copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(bytes.substr(i));
    if (!step.well_formed) {
      out.append(bytes.substr(kept, i - kept)).append(replacement);
      kept = i + step.length;
    }
    i += step.length;
  }
  out.append(bytes.substr(kept));
  return out;
}

}  // namespace fennimo
