/*
 * Reduces a requested download name to its last path component, checks that it names only an entry
 * directly inside a folder, and builds the attachment header value that carries it.
 */
#include "server/download_names.hpp"

#include <fmt/format.h>

namespace fennimo::server {

std::string last_path_component(std::string_view text) {
  // Both separators are ASCII, and in UTF-8 an ASCII byte is always a whole character.
  const auto cut = text.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 keeps the NUL in the search set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const auto is_ascii_letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  return !(name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':');
}

std::string attachment_disposition(std::string_view name) {
  std::string value = "attachment; filename=\"";
  for (const char c : name) {
    // Unsigned, so UTF-8 bytes of 0x80 and above pass unescaped; a quote becomes "%22".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"')
      value += fmt::format("%{:02X}", byte);
    else
      value += c;
  }
  value += '"';
  return value;
}

}  // namespace fennimo::server
