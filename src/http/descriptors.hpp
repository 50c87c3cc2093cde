#pragma once

// Open-file descriptors: every connection holds its socket and, while it uploads or downloads,
// one file; the blocking pool's database connections hold a few more.

#include <cstddef>

namespace fennimo::http {

// Raises the soft RLIMIT_NOFILE to the hard limit (once per process) and returns the soft limit
// then in effect.
std::size_t raise_open_file_limit();

// The connections that fit in `open_file_limit`: two descriptors each, after a reserve for the
// database connections of `pool_threads` threads and the process's own files.
std::size_t connection_cap_for(std::size_t open_file_limit, unsigned pool_threads);

}  // namespace fennimo::http
