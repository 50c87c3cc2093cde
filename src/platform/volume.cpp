#include "platform/volume.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace fennimo::platform {
namespace {

// Mount points escape blank, tab, newline and backslash as three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digit = [&](std::size_t k) { return field[i + k] >= '0' && field[i + k] <= '7'; };
      if (digit(1) && digit(2) && digit(3)) {
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                        (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_under(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") return true;
  if (path.compare(0, mount_point.size(), mount_point) != 0) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

std::optional<std::string> fs_name_from_mountinfo(std::string_view mountinfo,
                                                  const std::string& canonical_path) {
  std::optional<std::string> best_type;
  std::size_t best_length = 0;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(std::move(w));
    if (words.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < words.size() && words[dash] != "-") ++dash;
    if (dash + 1 >= words.size()) continue;
    const std::string mount_point = unescape_mount_field(words[4]);
    // Later mounts on the same point hide earlier ones, hence ">=".
    if (is_under(canonical_path, mount_point) && mount_point.size() >= best_length) {
      best_length = mount_point.size();
      best_type = words[dash + 1];
    }
  }
  return best_type;
}

std::optional<std::string> volume_fs_name(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  std::ifstream file("/proc/self/mountinfo");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return fs_name_from_mountinfo(text.str(), canonical.string());
}

}  // namespace fennimo::platform
