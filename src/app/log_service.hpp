#pragma once

// The log service: every record of every module (GLib, GTK and WebKit included) goes to
// standard output, to the capped log file and to the page as the event "log://log".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/unique_fd.hpp"
#include "shell/bridge.hpp"
#include "shell/window_framework.hpp"

namespace fennimo::app {

inline constexpr std::uint64_t log_file_cap = 10'000'000;
inline constexpr std::string_view log_event = "log://log";

// "logs" in the identifier's folder under $XDG_DATA_HOME (else ~/.local/share).
std::filesystem::path log_folder();
inline std::filesystem::path log_file_path() {
  return log_folder() / "fennimo.log";
}

// A log file that is deleted and begun anew whenever a line would take it past the cap, and at
// opening when it already holds the cap.
class CappedLogFile {
 public:
  static Result<std::unique_ptr<CappedLogFile>> open(std::filesystem::path path,
                                                     std::uint64_t cap = log_file_cap);

  // Writes the line and a line feed as one piece; safe from any thread.
  Status write_line(std::string_view line);

 private:
  CappedLogFile(std::filesystem::path path, std::uint64_t cap)
      : path_(std::move(path)), cap_(cap) {}
  Status reopen_empty();

  std::mutex lock_;
  std::filesystem::path path_;
  std::uint64_t cap_;
  std::uint64_t size_ = 0;
  platform::UniqueFd fd_;
};

// {"message": line, "level": 1 trace .. 5 error}.
shell::Json log_event_payload(const log::Record& record, std::string_view line);

// The page's log records get this target: "webview:" and the location, or "webview".
std::string page_log_target(const std::optional<std::string>& location);

// Creates the log folder, opens the file and installs the three sinks (standard output, file,
// web view, in this order) and the route of GLib's records. What the plugin's set-up runs.
Status start_log_service();

// Installs the three sinks and the GLib route when the application starts (creating the log
// folder and opening the file), and answers the page's "log" command.
shell::Plugin log_plugin();

}  // namespace fennimo::app
