#pragma once

// FENNIMO_SANITIZED is defined in a build under AddressSanitizer or ThreadSanitizer, whose
// runtimes keep memory of their own (shadow, quarantine, history): a bound on a process's memory
// is the plain build's.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FENNIMO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FENNIMO_SANITIZED 1
#endif
