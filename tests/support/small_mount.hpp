#pragma once

// A tmpfs of its own at a folder of a test, which the test can fill up or make read-only.
// Mounting needs the privilege to (root); where it is missing, the test says why and skips.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fennimo::testing {

class SmallMount {
 public:
  // Mounts a tmpfs of `size` ("8m") at the folder `at`, made if missing.
  SmallMount(std::filesystem::path at, std::string_view size);
  ~SmallMount();
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;

  bool mounted() const { return mounted_; }
  // The system's reason when the mount failed.
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return at_; }

  // The whole mount, then writes fail with EROFS. False (errno set) when it could not be done.
  [[nodiscard]] bool remount_read_only();
  // One file of it bound read-only over itself: it can be read, not written.
  [[nodiscard]] bool bind_read_only(const std::filesystem::path& file);

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
  std::vector<std::filesystem::path> bound_;
};

}  // namespace fennimo::testing
