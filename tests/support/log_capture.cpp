/*
 * Registers a log sink for the object's lifetime that copies each record's level, target and
 * message into a vector under a mutex, because records may come from any thread. Readers take the
 * same lock and get copies.
 */
#include "support/log_capture.hpp"

#include <algorithm>

namespace fennimo::testing {

LogCapture::LogCapture()
    : id_(log::add_sink([this](const log::Record& r, std::string_view) {
        std::lock_guard guard(lock_);
        records_.push_back({r.level, std::string(r.target), std::string(r.message)});
      })) {}

LogCapture::~LogCapture() {
  log::remove_sink(id_);
}

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard guard(lock_);
  return records_;
}

std::vector<std::string> LogCapture::messages(log::Level level, std::string_view target) const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.level == level && r.target == target) out.push_back(r.message);
  return out;
}

std::size_t LogCapture::count(std::string_view message) const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(
      std::ranges::count_if(records_, [&](const auto& r) { return r.message == message; }));
}

void LogCapture::clear() {
  std::lock_guard guard(lock_);
  records_.clear();
}

}  // namespace fennimo::testing
