/*
 * Mounts a tmpfs of a given size at a folder and records whether that worked and why not.
 * Read-only bind mounts of single files are undone, newest first, when the object ends, and then
 * the tmpfs itself.
 */
#include "support/small_mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <ranges>

namespace fennimo::testing {

SmallMount::SmallMount(std::filesystem::path at, std::string_view size) : at_(std::move(at)) {
  std::error_code ignored;
  std::filesystem::create_directories(at_, ignored);
  const std::string options = "size=" + std::string(size);
  mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) why_not_ = std::strerror(errno);
}

SmallMount::~SmallMount() {
  // Detached: a server of the test may still hold files of it open.
  for (const auto& file : std::views::reverse(bound_)) ::umount2(file.c_str(), MNT_DETACH);
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool SmallMount::remount_read_only() {
  return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool SmallMount::bind_read_only(const std::filesystem::path& file) {
  // The bind is made first and then remounted read-only. It is recorded before the remount, so the
  // destructor undoes it even if the remount fails.
  if (::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  bound_.push_back(file);
  return ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

}  // namespace fennimo::testing
