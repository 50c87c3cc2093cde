#pragma once

// A value shared between threads together with the lock that protects it. Every reader and
// writer goes through `read` and `write`, so no caller can forget the lock.

#include <mutex>
#include <utility>

namespace fennimo {

template <typename T>
struct Guarded {
  mutable std::mutex lock;
  T value{};
};

// A copy taken under the lock; the lock is held for nothing else.
template <typename T>
T read(const Guarded<T>& field) {
  std::lock_guard guard(field.lock);
  return field.value;
}

template <typename T, typename U>
void write(Guarded<T>& field, U&& value) {
  std::lock_guard guard(field.lock);
  field.value = std::forward<U>(value);
}

}  // namespace fennimo
