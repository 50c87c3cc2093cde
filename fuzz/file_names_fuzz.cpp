// A file name as any phone on the network may send it, also one that is not UTF-8.
// Checked: the stored name is one plain component of A-Z a-z 0-9 - . _ that does not begin with
// a dot, sanitising it again changes nothing, and a name the whitelist accepts keeps its
// extension.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/file_names.hpp"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool is_stored_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fennimo::server;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string stored = sanitize_filename(raw);
  check(!stored.empty());
  check(stored.front() != '.');
  check(stored != "." && stored != "..");
  for (const char c : stored) check(is_stored_char(c));
  check(sanitize_filename(stored) == stored);

  const auto separator = raw.find_last_of("/\\");
  const std::string_view component =
      separator == std::string_view::npos ? raw : raw.substr(separator + 1);
  // One character out for each character in; "unnamed" only when nothing but dots is left.
  check(stored == "unnamed" || stored.size() <= component.size());

  if (is_allowed_media_extension(raw)) {
    const auto dot = raw.rfind('.');
    check(separator == std::string_view::npos || dot > separator);
    const std::string_view extension = raw.substr(dot + 1);
    const std::string_view stem = component.substr(0, component.size() - extension.size() - 1);
    if (is_ascii(extension) && stem.find_first_not_of('.') != std::string_view::npos) {
      check(stored.ends_with("." + std::string(extension)));
      check(is_allowed_media_extension(stored));
    }
  }
  return 0;
}
