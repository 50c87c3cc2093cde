#include "platform/durable.hpp"

#include <fcntl.h>

namespace fennimo::platform {

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

}  // namespace fennimo::platform
