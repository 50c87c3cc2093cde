#include "server/file_names.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "store/media_extensions.hpp"

namespace fennimo::server {

bool is_allowed_media_extension(std::string_view raw_name) {
  const auto dot = raw_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = raw_name.substr(dot + 1);
  // No whitelisted extension lower-cases from anything longer than a few characters; the
  // bound keeps a long hostile name from being lower-cased at all.
  if (extension.empty() || extension.size() > 64) return false;
  return store::is_media_extension(lower_case(extension));
}

char sanitize_char(char32_t scalar) {
  const bool alnum = (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'a' && scalar <= U'z') ||
                     (scalar >= U'0' && scalar <= U'9');
  if (alnum || scalar == U'-' || scalar == U'.' || scalar == U'_') return static_cast<char>(scalar);
  return '_';
}

std::string sanitize_filename(std::string_view raw_name) {
  // '/' and '\' never occur inside a multi-byte UTF-8 sequence, so a byte search is exact.
  const auto separator = raw_name.find_last_of("/\\");
  const std::string_view component =
      separator == std::string_view::npos ? raw_name : raw_name.substr(separator + 1);

  std::string mapped;
  mapped.reserve(component.size());
  for (std::string_view rest = component; !rest.empty();) {
    const Utf8Step step = decode_utf8(rest);
    mapped.push_back(step.well_formed ? sanitize_char(step.scalar) : '_');
    rest.remove_prefix(step.length);
  }

  const auto first_kept = mapped.find_first_not_of('.');
  if (first_kept == std::string::npos) return "unnamed";
  mapped.erase(0, first_kept);
  return mapped;
}

}  // namespace fennimo::server
