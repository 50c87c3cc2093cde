/*
 * Sets up logging. start_log_service creates the log folder and opens a size-capped file, installs
 * three sinks (standard output, file, page event), then routes GLib's records into the same log.
 * CappedLogFile appends lines under a mutex and deletes and recreates the file when a line would
 * pass the cap. log_plugin runs this at set-up and serves the page's "log" command, which checks
 * its arguments before writing.
 */
#include "app/log_service.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/app_context.hpp"

namespace fennimo::app {
namespace {

// The tests run from most to least severe, so flags with several bits set take the highest level.
// A flag set that none of the tests catch, such as G_LOG_LEVEL_DEBUG, falls through to debug.
log::Level glib_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return log::Level::debug;
}

// Only the MESSAGE and GLIB_DOMAIN fields are read. A record without a message is logged with an
// empty one, and a record without a domain is logged under "glib". Returning G_LOG_WRITER_HANDLED
// tells GLib the record has been written.
GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                   gpointer) {
  std::string_view domain = "glib";
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    const auto text = [&] {
      const auto* value = static_cast<const char*>(fields[i].value);
      // A negative length marks a NUL-terminated value in GLib's structured fields.
      return fields[i].length < 0 ? std::string_view(value)
                                  : std::string_view(value, std::size_t(fields[i].length));
    };
    if (key == "MESSAGE")
      message = text();
    else if (key == "GLIB_DOMAIN" && fields[i].value != nullptr)
      domain = text();
  }
  // The source location recorded is this function, not GLib's caller.
  log::write(glib_level(flags), domain, std::source_location::current(), std::move(message));
  return G_LOG_WRITER_HANDLED;
}

void route_glib_logs() {
  static std::once_flag once;
  // GLib accepts a writer function only once per process, so repeated set-ups install it once.
  std::call_once(once, [] { g_log_set_writer_func(write_glib_record, nullptr, nullptr); });
}

}  // namespace

// A failure to create the folder or open the file returns before any sink is added, so either all
// three sinks are installed or none are.
Status start_log_service() {
  const std::filesystem::path folder = log_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(os_error(ec, folder.native()));
  auto file = CappedLogFile::open(folder / "fennimo.log");
  if (!file) return std::unexpected(file.error());

  log::add_sink(log::stdout_sink());
  // The sink shares ownership of the file, which lives as long as the sink does. A failed write
  // goes straight to stderr rather than back through the log sinks.
  log::add_sink([file = std::shared_ptr<CappedLogFile>(std::move(*file))](const log::Record&,
                                                                          std::string_view line) {
    if (const Status written = file->write_line(line); !written)
      std::fprintf(stderr, "log file: %s\n", written.error().message.c_str());
  });
  log::add_sink([](const log::Record& record, std::string_view line) {
    shell::post_event(std::string(log_event), log_event_payload(record, line));
  });
  route_glib_logs();
  return {};
}

namespace {

// level must be an integer from 1 to 5, and message a string; string_argument answers the failure
// itself. location may be absent or null. For example, {"level": 3, "message": "x", "location":
// "app.js"} is written at level 3 under "webview:app.js".
void page_log(const shell::Invocation& call, const shell::Respond& respond) {
  const auto level = call.args.find("level");
  if (level == call.args.end() || level->is_null()) {
    respond(shell::failure(shell::missing_argument(call.command, "level")));
    return;
  }
  // The range is checked on a long long before get<int>, so a value such as 2^40 is rejected
  // rather than cut short.
  if (!level->is_number_integer() || level->get<long long>() < 1 || level->get<long long>() > 5) {
    respond(shell::failure(
        shell::invalid_argument(call.command, "level", *level, "a log level from 1 to 5")));
    return;
  }
  const auto message = shell::string_argument(call, "message", respond);
  if (!message) return;
  std::optional<std::string> location;
  if (const auto it = call.args.find("location"); it != call.args.end() && !it->is_null()) {
    if (!it->is_string()) {
      respond(shell::failure(shell::invalid_argument(call.command, "location", *it, "a string")));
      return;
    }
    location = it->get<std::string>();
  }
  log::write(static_cast<log::Level>(level->get<int>()), page_log_target(location),
             std::source_location::current(), *message);
  respond(shell::success(nullptr));
}

}  // namespace

// An empty XDG_DATA_HOME counts as unset. With HOME=/home/u the result is
// /home/u/.local/share/com.fennimo.desktop/logs. Without HOME the path is relative to the working
// directory.
std::filesystem::path log_folder() {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    data = std::filesystem::path(home ? home : "") / ".local" / "share";
  }
  return data / app_identifier / "logs";
}

// The file is opened with O_APPEND, so every write lands at the end. A file already at or over the
// cap, such as 10,000,000 bytes against the default, is begun anew.
Result<std::unique_ptr<CappedLogFile>> CappedLogFile::open(std::filesystem::path path,
                                                           std::uint64_t cap) {
  // The constructor is private, so the object is made with new rather than make_unique.
  std::unique_ptr<CappedLogFile> file(new CappedLogFile(std::move(path), cap));
  file->fd_ = platform::UniqueFd(
      ::open(file->path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file->fd_) return fail(os_error(errno, file->path_.native()));
  struct stat info {};
  if (::fstat(file->fd_.get(), &info) != 0) return fail(os_error(errno, file->path_.native()));
  file->size_ = static_cast<std::uint64_t>(info.st_size);
  if (file->size_ >= file->cap_)
    if (auto fresh = file->reopen_empty(); !fresh) return std::unexpected(fresh.error());
  return file;
}

// The file is deleted and created again rather than truncated, and ENOENT is tolerated when it is
// already gone. After a failure fd_ stays empty.
Status CappedLogFile::reopen_empty() {
  fd_.reset();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno, path_.native()));
  fd_ = platform::UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd_) return fail(os_error(errno, path_.native()));
  size_ = 0;
  return {};
}

// The line is built before the lock is taken. With a cap of 100 and 90 bytes written, a 15-byte
// line (16 with its line feed) makes 106, so the file starts anew at 16. Because of the size_ > 0
// test, a line longer than the cap is still written whole into an empty file.
Status CappedLogFile::write_line(std::string_view line) {
  std::string held;
  held.reserve(line.size() + 1);
  held.append(line).push_back('\n');

  std::lock_guard guard(lock_);
  if (size_ > 0 && size_ + held.size() > cap_)
    if (auto fresh = reopen_empty(); !fresh) return fresh;
  if (!fd_) return fail(path_.string() + ": not open");
  std::string_view rest = held;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
    // A write interrupted by a signal is retried. A short write leaves the rest in rest for the
    // next turn of the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno, path_.native()));
    rest.remove_prefix(static_cast<std::size_t>(n));
    // size_ grows by the bytes actually written, so it stays accurate after a failure partway
    // through the line.
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

shell::Json log_event_payload(const log::Record& record, std::string_view line) {
  return shell::Json{{"message", std::string(line)}, {"level", static_cast<int>(record.level)}};
}

std::string page_log_target(const std::optional<std::string>& location) {
  // With a location of "app.js" this gives "webview:app.js"; with none it gives "webview".
  return location ? fmt::format("webview:{}", *location) : std::string("webview");
}

shell::Plugin log_plugin() {
  shell::Plugin plugin;
  plugin.name = "log";
  plugin.setup = [](shell::Runtime&) -> Result<shell::SetupOutcome> {
    // A failed log set-up ends the plugin's set-up with that error.
    if (auto started = start_log_service(); !started) return std::unexpected(started.error());
    return shell::SetupOutcome::proceed;
  };
  plugin.commands.emplace("log", page_log);
  return plugin;
}

}  // namespace fennimo::app
