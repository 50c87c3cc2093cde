#pragma once

// A value shared between threads together with the lock that protects it. Every reader and
// writer goes through `read`, `write` or `with_lock`, so no caller can forget the lock.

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

// Runs `use` on the value under the lock and returns a copy of what it returns, for a look or a
// change that a copy of the whole value would not serve. `use` does nothing else while it holds
// the lock: no other lock, no I/O.
template <typename T, typename Use>
auto with_lock(Guarded<T>& field, Use&& use) {
  std::lock_guard guard(field.lock);
  return std::forward<Use>(use)(field.value);
}

template <typename T, typename Use>
auto with_lock(const Guarded<T>& field, Use&& use) {
  std::lock_guard guard(field.lock);
  return std::forward<Use>(use)(std::as_const(field.value));
}

}  // namespace fennimo
