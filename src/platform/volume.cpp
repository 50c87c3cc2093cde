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

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool is_under(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") return true;
  if (path.compare(0, mount_point.size(), mount_point) != 0) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

// The mount that holds a path: its file-system type and its device number.
struct MountEntry {
  std::string type;
  std::string device;  // "major:minor"
};

std::optional<MountEntry> mount_entry_for(std::string_view mountinfo,
                                          const std::string& canonical_path) {
  std::optional<MountEntry> best;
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
      best = MountEntry{words[dash + 1], words[2]};
    }
  }
  return best;
}

std::optional<std::string> fs_type_from_udev_record(std::string_view record) {
  constexpr std::string_view key = "E:ID_FS_TYPE=";
  std::istringstream lines{std::string(record)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key)) continue;
    std::string type = line.substr(key.size());
    if (type.empty()) return std::nullopt;
    return type;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> volume_fs_name_from(const std::filesystem::path& path,
                                               const VolumeTables& tables) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  const auto mountinfo = read_text(tables.mount_table);
  if (!mountinfo) return std::nullopt;
  auto entry = mount_entry_for(*mountinfo, canonical.string());
  if (!entry) return std::nullopt;
  // A FUSE mount of a block device (ntfs-3g, exfat-fuse) carries the device's number, and
  // only the device knows which file system it holds.
  if (entry->type == "fuseblk" || entry->type.starts_with("fuseblk.")) {
    if (const auto record = read_text(tables.udev_data / ("b" + entry->device)))
      if (auto type = fs_type_from_udev_record(*record)) return type;
  }
  return std::move(entry->type);
}

std::optional<std::string> volume_fs_name(const std::filesystem::path& path) {
  return volume_fs_name_from(path, VolumeTables{});
}

}  // namespace fennimo::platform
