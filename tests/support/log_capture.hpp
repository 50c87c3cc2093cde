#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace fennimo::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Collects every record logged while it lives, from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // The messages of the records at `level` with `target`, in order.
  std::vector<std::string> messages(log::Level level, std::string_view target) const;
  std::size_t count(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<CapturedRecord> records_;
  log::SinkId id_;
};

}  // namespace fennimo::testing
