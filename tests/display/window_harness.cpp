/*
 * Gives the display tests a private X server, a GLib main loop pumped against one shared deadline,
 * and helpers that run script in a WebKit page, wait for GTK windows, snapshot the view and run
 * outside programs. Every wait goes through pump_until, which checks test_deadline, so all the
 * waits of one test share whatever budget was last set. The asynchronous WebKit calls pass a
 * heap-allocated shared_ptr as user data, and the callback takes it back into a unique_ptr. The
 * result record therefore lives until both the waiting side and the callback are done with it.
 * Xvfb::start sets DISPLAY only after the server has reported its display number through a pipe.
 */
#include "display/window_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace fennimo::testing {

// Set when the program starts, as a fallback; the suites and tests reset it to now plus 60 s
// before they wait.
Clock::time_point test_deadline = Clock::now() + std::chrono::seconds(60);

// Each turn runs at most one non-blocking main-loop iteration and sleeps 2 ms when nothing was
// dispatched, instead of spinning. A done that already holds returns true even past the deadline.
// Otherwise, once the budget is spent, every call returns false after its first check.
bool pump_until(const std::function<bool()>& done) {
  while (!done()) {
    if (Clock::now() > test_deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  // The result is ignored, so the wait ends early and silently if the shared deadline passes
  // first.
  pump_until([&] { return Clock::now() > until; });
}

bool Xvfb::start() {
  int fds[2];
  // With -displayfd, Xvfb writes the display number it chose, followed by a newline, to descriptor
  // 3, which is the write end of this pipe.
  if (::pipe(fds) != 0) return false;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Ends with this process however it ends, and keeps quiet on the test's output.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Standard output and error go to /dev/null. The pipe's write end is then duplicated onto 3,
    // the descriptor passed with -displayfd.
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::dup2(fds[1], 3);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    // Reached only when execlp fails. _Exit skips the atexit handlers and stdio buffers the child
    // inherited from the test process.
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string number;
  // Each byte waits at most 15 s. The loop stops on a timeout, EOF, a read error or a newline, so
  // "99\n" yields "99".
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (::poll(&p, 1, 15000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  // Empty when Xvfb never reported a display, for instance because exec failed and the pipe
  // closed. pid_ still holds the child, so the destructor reaps it.
  if (number.empty()) return false;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

Xvfb::~Xvfb() {
  // Only a forked server is signalled and reaped; pid_ stays -1 when start was never called.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool start_shared_display() {
  // Left running on purpose: it ends with the process (see Xvfb::start).
  static Xvfb* const server = new Xvfb;
  // Function-local statics make the start happen once. Later callers get the first result, even a
  // failure, and it is never retried.
  static const bool started = server->start();
  return started;
}

std::string window_suite_of_process(const std::string& suite) {
  // The first caller's argument is kept for the life of the process. After a call with "A", a call
  // with "B" still returns "A".
  static const std::string holder = suite;
  return holder;
}

std::string window_skip_reason(const std::string& suite, const std::string& holder) {
  // The holder equals the suite only when this suite claimed the window and its own set-up then
  // stopped before finishing.
  if (holder == suite) return "no window: the suite's set-up failed (see its failure above)";
  return fmt::format(
      "no window: suite {} has this process's window; run {} in a process of its "
      "own (ctest does)",
      holder, suite);
}

std::shared_ptr<JsOutcome> start_in_page(WebKitWebView* view, const std::string& body) {
  // The caller and the callback share the outcome, so a caller that gives up on a timeout leaves a
  // valid record for a late callback.
  auto outcome = std::make_shared<JsOutcome>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap shared_ptr passed as user data, which drops the callback's reference
        // when the callback returns.
        std::unique_ptr<std::shared_ptr<JsOutcome>> o(
            static_cast<std::shared_ptr<JsOutcome>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        // A null value means the call failed. The error's message is kept instead, or "failed"
        // when WebKit gave no GError.
        if (value != nullptr) {
          // The string from jsc_value_to_string is copied and then freed, and the JSCValue
          // reference returned by _finish is released.
          char* text = jsc_value_to_string(value);
          (*o)->value = text;
          g_free(text);
          g_object_unref(value);
        } else {
          (*o)->error = error ? error->message : "failed";
          if (error) g_error_free(error);
        }
        (*o)->done = true;
      },
      new std::shared_ptr<JsOutcome>(outcome));
  return outcome;
}

std::string finish_in_page(const std::shared_ptr<JsOutcome>& outcome, const std::string& body) {
  // The callback runs only inside the pumped main loop. On a timeout this records a non-fatal
  // failure and returns empty.
  if (!pump_until([&] { return outcome->done; })) {
    ADD_FAILURE() << "page script timed out: " << body;
    return {};
  }
  // A script error is a non-fatal failure; the value, normally empty in that case, is still
  // returned.
  EXPECT_TRUE(outcome->error.empty()) << outcome->error << " in " << body;
  return outcome->value;
}

std::string run_in_page(WebKitWebView* view, const std::string& body) {
  return finish_in_page(start_in_page(view, body), body);
}

GtkWidget* wait_for_toplevel(GType type) {
  GtkWidget* found = nullptr;
  // The toplevel list is rebuilt on each turn because new windows appear only as the loop runs.
  // The first visible window of the type wins, and the result is null if the budget runs out.
  pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr && found == nullptr; w = w->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        found = GTK_WIDGET(w->data);
    // This frees only the list; the windows are not owned by it.
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

std::string invoke(WebKitWebView* view, const std::string& cmd, const shell::Json& args) {
  const shell::Json message{{"cmd", cmd}, {"args", args}};
  // The message is serialised twice. The first dump gives the JSON text, and dumping that text
  // again as a Json string gives a quoted JavaScript string literal. The page therefore posts the
  // message as text, as its own script does.
  return run_in_page(view, "return await window.webkit.messageHandlers.fennimo.postMessage(" +
                               shell::Json(message.dump()).dump() + ");");
}

SnapshotSize save_snapshot(WebKitWebView* view, const std::filesystem::path& png) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  // Owned by the callback's side when the budget runs out first.
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Reclaims the heap shared_ptr, so the Shot stays valid even if the waiter timed out. The
        // snapshot error is discarded, and a failure leaves surface null.
        std::unique_ptr<std::shared_ptr<Shot>> s(static_cast<std::shared_ptr<Shot>*>(data));
        (*s)->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        (*s)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  // A timeout or a failed snapshot returns {0, 0} without writing a file.
  if (!pump_until([&] { return shot->done; }) || shot->surface == nullptr) return {};
  SnapshotSize size{cairo_image_surface_get_width(shot->surface),
                    cairo_image_surface_get_height(shot->surface)};
  // A failed PNG write also reports {0, 0}, even though the surface's size is known.
  if (cairo_surface_write_to_png(shot->surface, png.c_str()) != CAIRO_STATUS_SUCCESS) size = {};
  cairo_surface_destroy(shot->surface);
  shot->surface = nullptr;
  return size;
}

ProgramOutput run_command(const std::vector<std::string>& argv) {
  ProgramOutput result;
  // With no argv, or when pipe fails, the result keeps exit code -1 and empty output.
  if (argv.empty()) return result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    std::vector<char*> args;
    // execvp takes non-const char*, so the strings are copied and their data() pointers are
    // passed, with the null terminator execvp needs.
    std::vector<std::string> copies = argv;
    args.reserve(copies.size() + 1);
    for (auto& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // When exec fails, the parent sees exit code 127.
    std::_Exit(127);
  }
  ::close(fds[1]);
  char data[4096];
  // The output is drained to EOF before waitpid, so a program that fills the pipe buffer is never
  // blocked by a parent that is waiting on it.
  for (ssize_t n; (n = ::read(fds[0], data, sizeof data)) > 0;)
    result.output.append(data, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal keeps exit code -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

void keep_process_when_session_bus_closes() {
  // g_bus_get_sync returns null when no session bus can be reached, and then nothing changes.
  // Otherwise it returns GIO's shared connection, so the flag holds after this reference is
  // dropped.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
}

}  // namespace fennimo::testing
