#include "platform/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace fennimo::platform {

Status sync_file(int fd) {
  if (::fsync(fd) != 0) return fail_errno();
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

Status sync_directory(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno();
  return sync_file(fd.get());
}

}  // namespace fennimo::platform
