#pragma once

// The leveled log facade of every module. A record carries its level, the emitting module's
// path as target, the source location and the message; the installed sinks (standard output,
// the capped file, the web view) each receive the record and its formatted line. Logging never
// fails towards the caller.

#include <ctime>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace fennimo::log {

enum class Level : int { trace = 1, debug = 2, info = 3, warn = 4, error = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

namespace target {
inline constexpr std::string_view lib = "fennimo_lib";
inline constexpr std::string_view server = "fennimo_lib::server";
inline constexpr std::string_view consistency = "fennimo_lib::consistency";
inline constexpr std::string_view migrate = "fennimo_lib::migrate";
inline constexpr std::string_view shell = "fennimo_lib::shell";
}  // namespace target

struct Record {
  Level level;
  std::string_view target;
  std::string_view file;
  unsigned line;
  std::string_view message;
};

// "[2025-03-01][14:05:09][INFO][fennimo_lib] message", without a line feed.
std::string format_line(const Record& record, const std::tm& local_time);

// The local time of a record; UTC when the local offset cannot be determined.
std::tm local_time_now();

// Text from the network (names, ids, field values) reaches the messages; a line feed in it must
// not begin a forged record. Line feed and carriage return become \n and \r, the other control
// characters but tab \u00XX. The system's own texts hold none of them.
std::string escape_controls(std::string message);

using Sink = std::function<void(const Record& record, std::string_view line)>;
using SinkId = int;

// Sinks may be added and removed from any thread; each sink sees every record once.
SinkId add_sink(Sink sink);
void remove_sink(SinkId id);

// Writes each line and a line feed to standard output in one call.
Sink stdout_sink();

void write(Level level, std::string_view target, const std::source_location& where,
           std::string message) noexcept;

// A format string that also captures the caller's source location.
template <typename... Args>
struct Format {
  fmt::format_string<Args...> text;
  std::source_location where;

  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
};

template <typename... Args>
void emit(Level level, std::string_view target, Format<std::type_identity_t<Args>...> format,
          Args&&... args) noexcept {
  std::string message;
  try {
    message = fmt::format(format.text, std::forward<Args>(args)...);
  } catch (...) {
    return;
  }
  write(level, target, format.where, std::move(message));
}

template <typename... Args>
void error(std::string_view target, Format<std::type_identity_t<Args>...> format,
           Args&&... args) noexcept {
  emit<Args...>(Level::error, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(std::string_view target, Format<std::type_identity_t<Args>...> format,
          Args&&... args) noexcept {
  emit<Args...>(Level::warn, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void info(std::string_view target, Format<std::type_identity_t<Args>...> format,
          Args&&... args) noexcept {
  emit<Args...>(Level::info, target, format, std::forward<Args>(args)...);
}

template <typename... Args>
void debug(std::string_view target, Format<std::type_identity_t<Args>...> format,
           Args&&... args) noexcept {
  emit<Args...>(Level::debug, target, format, std::forward<Args>(args)...);
}

}  // namespace fennimo::log
