/*
 * Sizes the connection cap from the open-file limit: raise_open_file_limit lifts the soft limit
 * once per process and reports it, and connection_cap_for splits what the reserve leaves between
 * connections.
 */
#include "http/descriptors.hpp"

#include <sys/resource.h>

#include <mutex>

namespace fennimo::http {

std::size_t raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  });
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  // An unlimited soft limit is reported as 1048576 descriptors.
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connection_cap_for(std::size_t open_file_limit, unsigned pool_threads) {
  // A database connection in WAL mode holds three descriptors: the file, the log, the index.
  const std::size_t reserve = 64 + 3 * static_cast<std::size_t>(pool_threads);
  // With 4 pool threads the reserve is 76, so a limit of 1024 gives (1024 - 76) / 2 = 474; a limit
  // of 78 or less gives 1.
  if (open_file_limit <= reserve + 2) return 1;
  return (open_file_limit - reserve) / 2;
}

}  // namespace fennimo::http
