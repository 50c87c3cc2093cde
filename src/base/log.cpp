/*
 * Formats log records and hands them to every registered sink. Sinks live in one process-wide
 * registry guarded by a shared mutex. `write` escapes the message, formats the line once, copies
 * the sink list under a shared lock and calls each sink outside it, swallowing every exception.
 */
#include "base/log.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace fennimo::log {
namespace {

// `sinks` are stored as shared pointers so a record being delivered keeps its sink alive even if
// `remove_sink` runs meanwhile.
struct Registry {
  std::shared_mutex lock;
  std::map<SinkId, std::shared_ptr<const Sink>> sinks;
  SinkId next_id = 1;
};

// A function-local static, so the registry is built on first use whatever the order of static
// initialization.
Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::string escape_controls(std::string message) {
  // Bytes 0x00–0x1F except tab, plus DEL; bytes from 0x80 up, which make up UTF-8 sequences, pass
  // through.
  const auto is_control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
  if (std::ranges::none_of(message, is_control)) return message;
  std::string out;
  // Each escaped byte grows the text by one to five bytes; the 8 is only a starting allowance.
  out.reserve(message.size() + 8);
  for (const unsigned char c : message) {
    if (!is_control(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\u{:04x}", c);
    }
  }
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  // Reached only for a value outside the enumerators, cast from an int.
  return "TRACE";
}

std::string format_line(const Record& record, const std::tm& t) {
  // `tm_year` counts from 1900 and `tm_mon` from 0, so 125 and 2 print as 2025 and 03.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     level_name(record.level), record.target, record.message);
}

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm result{};
  // When the local conversion fails, UTC is used instead; `result` starts zeroed either way.
  if (localtime_r(&now, &result) == nullptr) gmtime_r(&now, &result);
  return result;
}

SinkId add_sink(Sink sink) {
  auto& r = registry();
  std::unique_lock guard(r.lock);
  // Ids start at 1 and only grow, so a removed sink's id is never handed out again.
  const SinkId id = r.next_id++;
  r.sinks.emplace(id, std::make_shared<const Sink>(std::move(sink)));
  return id;
}

void remove_sink(SinkId id) {
  auto& r = registry();
  std::unique_lock guard(r.lock);
  r.sinks.erase(id);
}

Sink stdout_sink() {
  return [](const Record&, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

void write(Level level, std::string_view target, const std::source_location& where,
           std::string message) noexcept {
  try {
    message = escape_controls(std::move(message));
    const Record record{level, target, where.file_name(), where.line(), message};
    const std::string line = format_line(record, local_time_now());
    // Calling the sinks after the shared lock is released lets a sink add or remove sinks without
    // deadlocking on the registry lock.
    std::vector<std::shared_ptr<const Sink>> sinks;
    {
      auto& r = registry();
      std::shared_lock guard(r.lock);
      sinks.reserve(r.sinks.size());
      for (const auto& [id, sink] : r.sinks) sinks.push_back(sink);
    }
    for (const auto& sink : sinks) {
      try {
        (*sink)(record, line);
      } catch (const std::exception& e) {
        // A failing sink does not stop the others; anything not derived from `std::exception`
        // falls to the outer catch and ends delivery of this record.
        std::fprintf(stderr, "log sink failed: %s\n", e.what());
      }
    }
  } catch (...) {
  }
}

}  // namespace fennimo::log
