#pragma once

// Waiting for something another thread or process does, instead of sleeping for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace fennimo::testing {

// Whether `holds` became true within `timeout`, checked every few milliseconds.
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace fennimo::testing
