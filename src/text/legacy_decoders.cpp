/*
 * Decodes bytes in a named legacy encoding to UTF-8, writing U+FFFD for each error instead of
 * failing. decode_legacy picks a single-byte table, a multi-byte decoder or UTF-16 by exact name.
 * Each multi-byte decoder reads through a ByteStream, keeps its partial sequence in a few ints,
 * looks pointers up in the encoding_indexes tables and writes through a Utf8Writer. When a
 * sequence breaks on a byte that may start something valid, that byte is put back and read again,
 * so a bad lead costs one U+FFFD and not the character after it.
 */
#include "text/legacy_decoders.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "base/utf8.hpp"
#include "text/encoding_indexes.hpp"

namespace fennimo::text {
namespace {

namespace ix = encoding_indexes;

// Negative, so it never equals a byte, which read gives as 0..255.
constexpr int end_of_stream = -1;

bool is_ascii(int byte) {
  return byte >= 0 && byte < 0x80;
}
bool between(int byte, int low, int high) {
  return byte >= low && byte <= high;
}

// The decoders' view of the input: one byte at a time, the end of the stream as a value of its
// own, and bytes put back in front of the rest to be read again.
class ByteStream {
 public:
  explicit ByteStream(std::string_view bytes) : bytes_(bytes) {}

  int read() {
    // Put-back bytes come out last in, first out, ahead of the unread input.
    if (pushed_count_ > 0) return pushed_[--pushed_count_];
    if (next_ < bytes_.size()) return static_cast<unsigned char>(bytes_[next_++]);
    return end_of_stream;
  }

  // The first byte given is read next. The end of the stream needs no putting back: it is
  // what the stream gives once the bytes run out.
  void prepend(std::initializer_list<int> bytes) {
    // Pushed in reverse so that the first byte given ends up on top: prepend({a, b}) reads a, then
    // b.
    for (auto it = std::rbegin(bytes); it != std::rend(bytes); ++it)
      if (*it != end_of_stream) pushed_[pushed_count_++] = *it;
  }

 private:
  std::string_view bytes_;
  std::size_t next_ = 0;
  std::array<int, 4> pushed_{};  // no decoder puts back more than three bytes
  std::size_t pushed_count_ = 0;
};

class Utf8Writer {
 public:
  // Reserves one output byte per input byte as a first guess; multi-byte output grows past it.
  explicit Utf8Writer(std::size_t expected) { text_.reserve(expected); }

  void code_point(char32_t c) { append_utf8(text_, c); }
  void error() { code_point(0xFFFD); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// A table entry of 0 is a pointer without a code point.
template <typename Index>
char32_t index_code_point(const Index& index, std::size_t pointer) {
  // A pointer past the table's end also gives 0, so callers treat out-of-range and unmapped
  // pointers alike as errors.
  return pointer < index.size() ? static_cast<char32_t>(index[pointer]) : 0;
}

std::string decode_single_byte(std::string_view bytes, const std::array<char16_t, 128>& high) {
  Utf8Writer out(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x80 map to themselves. Higher bytes take the table entry for byte - 0x80, where
    // 0 means no character.
    if (byte < 0x80)
      out.code_point(byte);
    else if (const char16_t mapped = high[byte - 0x80])
      out.code_point(mapped);
    else
      out.error();
  }
  return out.take();
}

std::string decode_x_user_defined(std::string_view bytes) {
  Utf8Writer out(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Every high byte maps into U+F780..U+F7FF: 0x80 gives U+F780 and 0xFF gives U+F7FF, so no
    // byte is an error.
    out.code_point(byte < 0x80 ? byte : 0xF780 + byte - 0x80);
  }
  return out.take();
}

char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // Pointers in the excluded spans return 0, which the caller reports as an error.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  // upper_bound finds the first range that starts after the pointer. The range before it holds the
  // pointer, and the code point is that range's start plus the offset.
  const auto after =
      std::ranges::upper_bound(ix::gb18030_ranges, pointer, {}, &ix::Gb18030Range::pointer);
  const auto& range = *std::prev(after);  // the first range starts at pointer 0
  return range.code_point + (pointer - range.pointer);
}

// The gb18030 decoder, which GBK shares.
std::string decode_gb18030(std::string_view bytes) {
  ByteStream stream(bytes);
  Utf8Writer out(bytes.size());
  int first = 0, second = 0, third = 0;
  for (;;) {
    const int byte = stream.read();
    // first, second and third hold the bytes of a sequence in progress, where zero means not
    // started. The loop therefore ends only at the end of input with nothing pending.
    if (byte == end_of_stream && first == 0 && second == 0 && third == 0) break;
    if (byte == end_of_stream) {
      // A sequence cut off by the end of input gives one U+FFFD, and the next read ends the loop.
      first = second = third = 0;
      out.error();
      continue;
    }
    if (third != 0) {
      if (!between(byte, 0x30, 0x39)) {
        // The first byte is dropped and the other three are read again, so a bad fourth byte costs
        // one U+FFFD.
        stream.prepend({second, third, byte});
        first = second = third = 0;
        out.error();
        continue;
      }
      // Example: 0x81 0x30 0x81 0x30 gives pointer 0. Each step of the last byte adds 1, of the
      // third 10, of the second 1260 and of the first 12600.
      const auto pointer = static_cast<std::uint32_t>(((first - 0x81) * (10 * 126 * 10)) +
                                                      ((second - 0x30) * (10 * 126)) +
                                                      ((third - 0x81) * 10) + byte - 0x30);
      first = second = third = 0;
      if (const char32_t c = gb18030_ranges_code_point(pointer))
        out.code_point(c);
      else
        out.error();
      continue;
    }
    if (second != 0) {
      if (between(byte, 0x81, 0xFE)) {
        third = byte;
        continue;
      }
      stream.prepend({second, byte});
      first = second = 0;
      out.error();
      continue;
    }
    if (first != 0) {
      // A digit after the lead begins a four-byte sequence; any other byte is a two-byte trail.
      if (between(byte, 0x30, 0x39)) {
        second = byte;
        continue;
      }
      const int lead = first;
      first = 0;
      char32_t c = 0;
      if (between(byte, 0x40, 0x7E) || between(byte, 0x80, 0xFE)) {
        // 0x7F is skipped, so trails 0x40..0x7E and 0x80..0xFE give 190 pointers per lead. For
        // example, lead 0x81 with trail 0x80 gives pointer 63.
        const int offset = byte < 0x7F ? 0x40 : 0x41;
        c = index_code_point(ix::gb18030, static_cast<std::size_t>(lead - 0x81) * 190 +
                                              static_cast<std::size_t>(byte - offset));
      }
      if (c != 0) {
        out.code_point(c);
        continue;
      }
      // Only an ASCII trail is read again; a bad high trail is swallowed along with the lead.
      if (is_ascii(byte)) stream.prepend({byte});
      out.error();
      continue;
    }
    // Leads 0x81..0xFE wait for a trail, and 0xFF is always an error.
    if (is_ascii(byte))
      out.code_point(static_cast<char32_t>(byte));
    else if (byte == 0x80)
      out.code_point(0x20AC);
    else if (between(byte, 0x81, 0xFE))
      first = byte;
    else
      out.error();
  }
  return out.take();
}

std::string decode_big5(std::string_view bytes) {
  ByteStream stream(bytes);
  Utf8Writer out(bytes.size());
  int lead = 0;
  for (;;) {
    const int byte = stream.read();
    if (byte == end_of_stream && lead == 0) break;
    if (byte == end_of_stream) {
      lead = 0;
      out.error();
      continue;
    }
    if (lead != 0) {
      const int first = lead;
      lead = 0;
      int pointer = -1;
      // Trails 0x40..0x7E and 0xA1..0xFE give 157 pointers per lead. For example, lead 0x81 with
      // trail 0xA1 gives 0 * 157 + 0xA1 - 0x62 = 63, right after trail 0x7E at 62.
      if (between(byte, 0x40, 0x7E) || between(byte, 0xA1, 0xFE))
        pointer = (first - 0x81) * 157 + (byte - (byte < 0x7F ? 0x40 : 0x62));
      // Four pointers stand for a letter with a combining mark, two code points.
      const auto pair = [&](char32_t base, char32_t mark) {
        out.code_point(base);
        out.code_point(mark);
      };
      // These four pointers are checked before the table; any other pointer goes on to the lookup.
      switch (pointer) {
        case 1133:
          pair(0x00CA, 0x0304);
          continue;
        case 1135:
          pair(0x00CA, 0x030C);
          continue;
        case 1164:
          pair(0x00EA, 0x0304);
          continue;
        case 1166:
          pair(0x00EA, 0x030C);
          continue;
        default:
          break;
      }
      // A trail outside both ranges leaves pointer at -1, which maps to 0 and so to an error.
      const char32_t c =
          pointer < 0 ? 0 : index_code_point(ix::big5, static_cast<std::size_t>(pointer));
      if (c != 0) {
        out.code_point(c);
        continue;
      }
      if (is_ascii(byte)) stream.prepend({byte});
      out.error();
      continue;
    }
    if (is_ascii(byte))
      out.code_point(static_cast<char32_t>(byte));
    else if (between(byte, 0x81, 0xFE))
      lead = byte;
    else
      out.error();
  }
  return out.take();
}

std::string decode_euc_jp(std::string_view bytes) {
  ByteStream stream(bytes);
  Utf8Writer out(bytes.size());
  int lead = 0;
  // Set by an 0x8F lead, so that the next pair is looked up in jis0212 rather than jis0208.
  bool jis0212 = false;
  for (;;) {
    const int byte = stream.read();
    if (byte == end_of_stream && lead == 0) break;
    if (byte == end_of_stream) {
      lead = 0;
      out.error();
      continue;
    }
    // The two-byte form with 0x8E: trail 0xA1 gives U+FF61, and trail 0xDF gives U+FF9F.
    if (lead == 0x8E && between(byte, 0xA1, 0xDF)) {
      lead = 0;
      out.code_point(static_cast<char32_t>(0xFF61 - 0xA1 + byte));
      continue;
    }
    if (lead == 0x8F && between(byte, 0xA1, 0xFE)) {
      jis0212 = true;
      // The byte after 0x8F becomes the lead of the pair that follows, so this sequence is three
      // bytes long.
      lead = byte;
      continue;
    }
    if (lead != 0) {
      const int first = lead;
      lead = 0;
      char32_t c = 0;
      // When the lead was 0x8E or 0x8F with an out-of-range byte, first fails this test and the
      // pair is an error.
      if (between(first, 0xA1, 0xFE) && between(byte, 0xA1, 0xFE)) {
        const auto pointer = static_cast<std::size_t>((first - 0xA1) * 94 + byte - 0xA1);
        c = jis0212 ? index_code_point(ix::jis0212, pointer)
                    : index_code_point(ix::jis0208, pointer);
      }
      // The flag is cleared whatever the outcome, so it covers only one pair.
      jis0212 = false;
      if (c != 0) {
        out.code_point(c);
        continue;
      }
      if (is_ascii(byte)) stream.prepend({byte});
      out.error();
      continue;
    }
    if (is_ascii(byte))
      out.code_point(static_cast<char32_t>(byte));
    else if (byte == 0x8E || byte == 0x8F || between(byte, 0xA1, 0xFE))
      lead = byte;
    else
      out.error();
  }
  return out.take();
}

std::string decode_iso_2022_jp(std::string_view bytes) {
  // ascii, roman, katakana and lead_byte are output modes, while trail_byte, escape_start and
  // escape are states in the middle of a sequence. output_state remembers the mode to return to
  // when an escape fails.
  enum class State { ascii, roman, katakana, lead_byte, trail_byte, escape_start, escape };
  ByteStream stream(bytes);
  Utf8Writer out(bytes.size());
  State state = State::ascii;
  State output_state = State::ascii;
  int lead = 0;
  // True from a valid escape until the next byte is read in a character mode.
  bool output = false;
  for (;;) {
    const int byte = stream.read();
    switch (state) {
      case State::ascii:
      case State::roman:
      case State::katakana:
      case State::lead_byte:
        if (byte == 0x1B) {
          state = State::escape_start;
          continue;
        }
        // Only the mode states end the loop. Every other state first turns the end marker into an
        // error and then comes back here.
        if (byte == end_of_stream) return out.take();
        output = false;
        if (state == State::roman && byte == 0x5C) {
          out.code_point(0x00A5);
        } else if (state == State::roman && byte == 0x7E) {
          out.code_point(0x203E);
        } else if ((state == State::ascii || state == State::roman) && is_ascii(byte) &&
                   byte != 0x0E && byte != 0x0F) {
          out.code_point(static_cast<char32_t>(byte));
        } else if (state == State::katakana && between(byte, 0x21, 0x5F)) {
          out.code_point(static_cast<char32_t>(0xFF61 - 0x21 + byte));
        } else if (state == State::lead_byte && between(byte, 0x21, 0x7E)) {
          lead = byte;
          state = State::trail_byte;
        } else {
          out.error();
        }
        continue;
      case State::trail_byte:
        if (byte == 0x1B) {
          state = State::escape_start;
          out.error();
          continue;
        }
        // The mode returns to lead_byte whether or not the pair decodes.
        state = State::lead_byte;
        if (between(byte, 0x21, 0x7E)) {
          // Example: lead 0x21 with trail 0x21 gives pointer 0, and each step of the lead adds 94.
          const auto pointer = static_cast<std::size_t>((lead - 0x21) * 94 + byte - 0x21);
          if (const char32_t c = index_code_point(ix::jis0208, pointer)) {
            out.code_point(c);
            continue;
          }
        }
        out.error();
        continue;
      case State::escape_start:
        if (byte == 0x24 || byte == 0x28) {
          lead = byte;
          state = State::escape;
          continue;
        }
        // The byte after a lone ESC is read again in the restored mode.
        stream.prepend({byte});
        output = false;
        state = output_state;
        out.error();
        continue;
      case State::escape: {
        const int first = lead;
        lead = 0;
        std::optional<State> chosen;
        if (first == 0x28 && byte == 0x42) chosen = State::ascii;
        if (first == 0x28 && byte == 0x4A) chosen = State::roman;
        if (first == 0x28 && byte == 0x49) chosen = State::katakana;
        if (first == 0x24 && (byte == 0x40 || byte == 0x42)) chosen = State::lead_byte;
        if (chosen) {
          state = output_state = *chosen;
          // Two escapes in a row, with nothing between, are an error.
          const bool previous = output;
          output = true;
          if (previous) out.error();
          continue;
        }
        // An unknown escape puts back both bytes after ESC, so only the ESC itself becomes U+FFFD.
        stream.prepend({first, byte});
        output = false;
        state = output_state;
        out.error();
        continue;
      }
    }
  }
}

std::string decode_shift_jis(std::string_view bytes) {
  ByteStream stream(bytes);
  Utf8Writer out(bytes.size());
  int lead = 0;
  for (;;) {
    const int byte = stream.read();
    if (byte == end_of_stream && lead == 0) break;
    if (byte == end_of_stream) {
      lead = 0;
      out.error();
      continue;
    }
    if (lead != 0) {
      const int first = lead;
      lead = 0;
      int pointer = -1;
      // Leads below 0xA0 count from 0x81 and the rest from 0xC1, giving 188 pointers per lead. For
      // example, lead 0x81 with trail 0x40 is pointer 0, and lead 0xE0 with trail 0x40 is 31 * 188
      // = 5828.
      if (between(byte, 0x40, 0x7E) || between(byte, 0x80, 0xFC))
        pointer = (first - (first < 0xA0 ? 0x81 : 0xC1)) * 188 + byte - (byte < 0x7F ? 0x40 : 0x41);
      // The user-defined area of the Windows code page.
      if (between(pointer, 8836, 10715)) {
        // Pointer 8836, from lead 0xF0 and trail 0x40, gives U+E000, and pointer 10715 gives
        // U+E757.
        out.code_point(static_cast<char32_t>(0xE000 - 8836 + pointer));
        continue;
      }
      const char32_t c =
          pointer < 0 ? 0 : index_code_point(ix::jis0208, static_cast<std::size_t>(pointer));
      if (c != 0) {
        out.code_point(c);
        continue;
      }
      if (is_ascii(byte)) stream.prepend({byte});
      out.error();
      continue;
    }
    // 0x80 passes through as U+0080, and 0xA1..0xDF are single-byte characters from U+FF61 onward.
    // 0xA0 and 0xFD..0xFF are errors.
    if (is_ascii(byte) || byte == 0x80)
      out.code_point(static_cast<char32_t>(byte));
    else if (between(byte, 0xA1, 0xDF))
      out.code_point(static_cast<char32_t>(0xFF61 - 0xA1 + byte));
    else if (between(byte, 0x81, 0x9F) || between(byte, 0xE0, 0xFC))
      lead = byte;
    else
      out.error();
  }
  return out.take();
}

std::string decode_euc_kr(std::string_view bytes) {
  ByteStream stream(bytes);
  Utf8Writer out(bytes.size());
  int lead = 0;
  for (;;) {
    const int byte = stream.read();
    if (byte == end_of_stream && lead == 0) break;
    if (byte == end_of_stream) {
      lead = 0;
      out.error();
      continue;
    }
    if (lead != 0) {
      const int first = lead;
      lead = 0;
      char32_t c = 0;
      // Trails 0x41..0xFE give 190 pointers per lead: lead 0x81 with trail 0x41 is pointer 0, and
      // lead 0x82 starts at 190.
      if (between(byte, 0x41, 0xFE))
        c = index_code_point(ix::euc_kr, static_cast<std::size_t>(first - 0x81) * 190 +
                                             static_cast<std::size_t>(byte - 0x41));
      if (c != 0) {
        out.code_point(c);
        continue;
      }
      if (is_ascii(byte)) stream.prepend({byte});
      out.error();
      continue;
    }
    if (is_ascii(byte))
      out.code_point(static_cast<char32_t>(byte));
    else if (between(byte, 0x81, 0xFE))
      lead = byte;
    else
      out.error();
  }
  return out.take();
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  ByteStream stream(bytes);
  Utf8Writer out(bytes.size());
  // -1 means no byte of the current code unit is held. 0 in lead_surrogate means no high surrogate
  // is waiting.
  int lead_byte = -1;
  char32_t lead_surrogate = 0;
  for (;;) {
    const int byte = stream.read();
    // An odd final byte or an unpaired high surrogate at the end costs one U+FFFD, even when both
    // occur at once.
    if (byte == end_of_stream && lead_byte < 0 && lead_surrogate == 0) break;
    if (byte == end_of_stream) {
      lead_byte = -1;
      lead_surrogate = 0;
      out.error();
      continue;
    }
    if (lead_byte < 0) {
      lead_byte = byte;
      continue;
    }
    const auto unit =
        static_cast<char32_t>(big_endian ? (lead_byte << 8) + byte : (byte << 8) + lead_byte);
    lead_byte = -1;
    if (lead_surrogate != 0) {
      const char32_t high = lead_surrogate;
      lead_surrogate = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: big-endian D8 3D DE 00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        out.code_point(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The unit after an unpaired lead surrogate is read again on its own.
      const int upper = static_cast<int>(unit >> 8);
      const int lower = static_cast<int>(unit & 0xFF);
      // The bytes are put back in the stream's own byte order, so the next read rebuilds the unit
      // unchanged.
      if (big_endian)
        stream.prepend({upper, lower});
      else
        stream.prepend({lower, upper});
      out.error();
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF)
      lead_surrogate = unit;
    else if (unit >= 0xDC00 && unit <= 0xDFFF)
      out.error();
    else
      out.code_point(unit);
  }
  return out.take();
}

}  // namespace

std::optional<std::string> decode_legacy(std::string_view bytes, std::string_view encoding) {
  // ISO-8859-8-I differs from ISO-8859-8 only in how the text is laid out, not in its bytes.
  const std::string_view table_name = encoding == "ISO-8859-8-I" ? "ISO-8859-8" : encoding;
  // Single-byte tables are tried first, by exact, case-sensitive name.
  for (const auto& table : ix::single_byte)
    if (table.encoding == table_name) return decode_single_byte(bytes, table.high);
  if (encoding == "GBK" || encoding == "gb18030") return decode_gb18030(bytes);
  if (encoding == "Big5") return decode_big5(bytes);
  if (encoding == "EUC-JP") return decode_euc_jp(bytes);
  if (encoding == "ISO-2022-JP") return decode_iso_2022_jp(bytes);
  if (encoding == "Shift_JIS") return decode_shift_jis(bytes);
  if (encoding == "EUC-KR") return decode_euc_kr(bytes);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "x-user-defined") return decode_x_user_defined(bytes);
  // Any non-empty input becomes a single U+FFFD; empty input stays empty.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  // An encoding not named here gives no result rather than an empty text.
  return std::nullopt;
}

}  // namespace fennimo::text
