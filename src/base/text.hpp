#pragma once

#include <string>
#include <string_view>

namespace fennimo {

// The full Unicode lower-case mapping, locale-independent: one character may become several,
// and KELVIN SIGN becomes 'k'. Ill-formed UTF-8 in `text` comes out as U+FFFD.
[[nodiscard]] std::string lower_case(std::string_view text);

// A-Z lowered and every other byte kept, whatever the locale: how protocol words, encoding
// labels and the file-system names the program looks for are compared.
[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] bool equals_ascii_nocase(std::string_view a, std::string_view b);

}  // namespace fennimo
