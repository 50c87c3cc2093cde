#pragma once

// The window framework: GTK windows with one WebKit web view each, the page served from the
// embedded assets through the "fennimo" URI scheme, the command bridge, plugins and events to
// the page. Everything here runs on the GTK main thread unless it says otherwise.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "shell/bridge.hpp"
#include "shell/program_description.hpp"

// The toolkits' own tag names, so this header needs neither toolkit's headers.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
// NOLINTEND(bugprone-reserved-identifier)

namespace fennimo::shell {

class Runtime;

enum class SetupOutcome { proceed, end_process };

struct Plugin {
  std::string name;                       // the plugin part of "plugin:<name>|<command>"
  std::vector<std::string> page_scripts;  // run at the start of every page, in the top frame
  std::map<std::string, PluginCommand, std::less<>> commands;  // by command name
  // Runs when the application starts, in registration order, before any window exists.
  // `end_process` ends the launch quietly (exit code 0) before a window is shown.
  std::function<Result<SetupOutcome>(Runtime&)> setup;
};

struct Builder {
  std::vector<Plugin> plugins;
  AppHandler invoke_handler;
};

// The scheme and host the embedded page is served from: "fennimo://localhost/index.html".
inline constexpr std::string_view page_origin = "fennimo://localhost";

class Runtime {
 public:
  // Initialises GTK, runs the plugins' set-up and creates the configured windows. Null (and no
  // error) when a plugin asked the launch to end.
  static Result<std::unique_ptr<Runtime>> start(Builder builder, ProgramDescription context);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const ProgramDescription& context() const { return context_; }

  // Null when there is no window with that label (any more).
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

  // Shows the window and brings it to the front, as a later launch asks; nothing when there is
  // no window with that label.
  void focus(std::string_view label);

  // Hands `name` and `payload` to window.__FENNIMO_EVENT__ of every page, if it has one.
  void emit(std::string_view name, const Json& payload);

  // Runs the GTK main loop until the last window is closed.
  void run_event_loop();

  struct WindowEntry;

 private:
  explicit Runtime(ProgramDescription context);
  Status create_window(const WindowConfig& config);
  void forget_window(WindowEntry* entry);

  ProgramDescription context_;
  CommandRouter router_;
  std::vector<std::string> page_scripts_;
  std::vector<std::unique_ptr<WindowEntry>> windows_;
  friend struct RuntimeAccess;
};

// Queues an event for the running windows; callable from any thread. Dropped when no runtime
// runs by the time the main loop gets to it.
void post_event(std::string name, Json payload);

// The text evaluated in the page for one event.
std::string event_script(std::string_view name, const Json& payload);

}  // namespace fennimo::shell
