#pragma once

// What the display tests share: a private Xvfb, a main loop pumped against one time budget,
// script evaluated in the page, and snapshots of the web view.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.hpp"

namespace fennimo::testing {

using Clock = std::chrono::steady_clock;

// Every wait of a test draws on one budget, so a hung page fails the test instead of the run.
extern Clock::time_point test_deadline;

// Runs the main loop until `done` holds; false once the budget is spent.
bool pump_until(const std::function<bool()>& done);
void pump_for(std::chrono::milliseconds span);

// Starts Xvfb on a display it picks itself and points DISPLAY at it.
class Xvfb {
 public:
  bool start();
  ~Xvfb();

 private:
  pid_t pid_ = -1;
};

// The one X server of this test process, started by the first caller. GTK keeps the display
// it opened first until the process ends, so every window suite of the process shares it.
bool start_shared_display();

// The window suite that has this process's window: `suite` itself when it asks first. The program
// starts its window (and the log service's sinks with it) once per process, so a second suite in
// the same run would see every record twice; it skips instead, saying why (window_skip_reason).
// ctest runs every test in a process of its own.
std::string window_suite_of_process(const std::string& suite);
std::string window_skip_reason(const std::string& suite, const std::string& holder);

struct JsOutcome {
  bool done = false;
  std::string value;
  std::string error;
};

// Starts an async function body in the page; its outcome arrives while the main loop runs.
std::shared_ptr<JsOutcome> start_in_page(WebKitWebView* view, const std::string& body);
std::string finish_in_page(const std::shared_ptr<JsOutcome>& outcome, const std::string& body);

// The value of an async function body evaluated in the page, as text.
std::string run_in_page(WebKitWebView* view, const std::string& body);

// The first shown top-level window of `type` other than the main window, once one appears.
GtkWidget* wait_for_toplevel(GType type);

// Drags `uri` from a window of its own onto the middle of `target` with the real pointer and
// button (XTEST), as a user drags a file out of the file manager. False when the drag did not
// end within the budget or the display is not X11.
bool drag_uri_onto(GtkWidget* target, const std::string& uri);

// What the bridge answers to one command posted as the page's own script would post it.
std::string invoke(WebKitWebView* view, const std::string& cmd, const shell::Json& args);

// The visible part of the web view, written as a PNG; its size, or {0, 0} when it failed.
struct SnapshotSize {
  int width = 0;
  int height = 0;
};
SnapshotSize save_snapshot(WebKitWebView* view, const std::filesystem::path& png);

// Runs a program found on PATH with `argv` (no shell), its standard error dropped.
struct ProgramOutput {
  int exit_code = -1;
  std::string output;  // standard output
};
ProgramOutput run_command(const std::vector<std::string>& argv);

// The session bus the dialogs started lives on the X display; GIO ends the process when that
// bus goes away with the display, unless told not to.
void keep_process_when_session_bus_closes();

}  // namespace fennimo::testing
