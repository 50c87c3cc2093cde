#include "base/utf8.hpp"

namespace fennimo {

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD";
}  // namespace

Utf8Step decode_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char lead = s[0];
  if (lead < 0x80) return {lead, 1, true};

  // The lead byte decides how many continuation bytes follow and, for the second byte alone, a
  // narrower range: that range is what rules out overlong forms, surrogates and values past
  // U+10FFFF.
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t scalar = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, scalar = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, scalar = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }

  std::size_t length = 1;
  while (length <= need && length < bytes.size()) {
    const unsigned char c = s[length];
    if (c < (length == 1 ? low : 0x80) || c > (length == 1 ? high : 0xBF)) break;
    scalar = (scalar << 6) | (c & 0x3F);
    ++length;
  }
  if (length == need + 1) return {scalar, length, true};
  return {0, length, false};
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
