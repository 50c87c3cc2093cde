/*
 * Runs the program's windows and connects each page to native commands. Runtime::start builds the
 * router from the permission table, the app handler and the commands of every plugin, prefixed
 * "plugin:<name>|". It runs each plugin's setup, which may end the process, then starts GTK and
 * creates one window per configuration. Each window has an ephemeral web context that serves
 * embedded assets on the fennimo scheme and injects every plugin's page scripts. Its message
 * handler with reply, also named fennimo, passes page messages to the router. Loads away from the
 * program's page are refused, and alert and confirm become GTK message boxes. Runtime owns one
 * WindowEntry per window, and when the last window is destroyed the loop ends. Events reach every
 * page through emit, directly, or through post_event, queued to the main loop.
 */
#include "shell/window_framework.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/window_icon.hpp"

namespace fennimo::shell {

// WebKit's reply and user script types have their own unref functions, so GlibPtr needs these
// releases instead of g_object_unref.
template <>
struct GlibRelease<WebKitScriptMessageReply> {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
template <>
struct GlibRelease<WebKitUserScript> {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

// The entry's address is the user data of its window's signal handlers. windows_ holds entries
// through unique_ptr, so that address stays fixed when the vector grows.
struct Runtime::WindowEntry {
  Runtime* runtime = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The free callbacks below use these functions to reach router_ and forget_window.
struct RuntimeAccess {
  static void dispatch(Runtime& runtime, std::string_view text, const Caller& caller,
                       Respond respond) {
    shell::dispatch(runtime.router_, text, caller, std::move(respond));
  }
  static void forget(Runtime& runtime, Runtime::WindowEntry* entry) {
    runtime.forget_window(entry);
  }
};

namespace {

// The runtime whose windows receive queued events; touched on the main thread only.
Runtime* current_runtime = nullptr;

// For example, 1, 4, 2 gives "1.4.2".
std::string version_text(const Version& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

// Commands of the framework itself that report who the application is.
void add_app_commands(std::map<std::string, PluginCommand, std::less<>>& commands,
                      const ProgramDescription& context) {
  // Each command answers with the same stored JSON every time. These names are stored fully
  // prefixed, whereas plugin commands are prefixed in start and added later with insert_or_assign.
  // A plugin named "app" could therefore replace them.
  const auto constant = [](Json value) {
    return [value = std::move(value)](const Invocation&, const Respond& respond) {
      respond(success(value));
    };
  };
  commands.emplace("plugin:app|name", constant(context.package.name));
  commands.emplace("plugin:app|version", constant(version_text(context.package.version)));
  commands.emplace("plugin:app|identifier", constant(context.identifier));
}

bool is_local_page(const ProgramDescription& context, const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  const auto under = [&](std::string_view origin) {
    if (origin.ends_with('/')) origin.remove_suffix(1);
    return text.starts_with(origin) && (text.size() == origin.size() || text[origin.size()] == '/');
  };
  if (!context.dev_url.empty()) return under(context.dev_url);
  return under(page_origin);
}

// Keeps the page's reply object and its JavaScript context until the answer is given.
struct PendingReply {
  // The reply and the JavaScript context get their own references, so they stay valid after the
  // signal handler returns and the answer can come later.
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)),
        js(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  GlibPtr<WebKitScriptMessageReply> reply;
  GlibPtr<JSCContext> js;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<Runtime::WindowEntry*>(data);
  // Copies of respond share one PendingReply, which is freed when the last copy is dropped.
  auto pending = std::make_shared<PendingReply>(reply, message);
  Respond respond = [pending](const Answer& answer) {
    const std::string text = reply_text(answer);
    // The answer reaches the page as a JavaScript string.
    const GlibPtr<JSCValue> value(jsc_value_new_string(pending->js.get(), text.c_str()));
    webkit_script_message_reply_return_value(pending->reply.get(), value.get());
  };
  // A message that is not a string is dispatched as empty text.
  std::string text;
  if (jsc_value_is_string(message)) {
    const GlibPtr<char> raw(jsc_value_to_string(message));
    text = raw.get();
  }
  // The caller records whether the view shows the program's own page at the moment of the message.
  const Caller caller{
      entry->label, is_local_page(entry->runtime->context(), webkit_web_view_get_uri(entry->view))};
  RuntimeAccess::dispatch(*entry->runtime, text, caller, std::move(respond));
  // TRUE tells WebKit that the message is handled and that the reply will come through the reply
  // object.
  return TRUE;
}

// The window shows the program's own page and nothing else. A file or folder dropped onto the
// view, a link or a script would load another address in its place, and the only way back
// would be a restart, which also ends the service; such a load is refused and the page stays.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Only navigation decisions are checked; FALSE leaves other kinds to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  const auto* runtime = static_cast<const Runtime*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Returning FALSE lets WebKit go ahead with a load of the program's own page.
  if (is_local_page(runtime->context(), uri)) return FALSE;
  log::debug(log::target::shell, "refused to leave the page for {}", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Confirm is confirmed only by the OK button, so closing the box counts as cancel. After closing,
// the reference taken in on_script_dialog is dropped and the GTK box is destroyed.
void on_script_dialog_response(GtkDialog* self, int response, gpointer data) {
  auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(script_dialog);
  webkit_script_dialog_unref(script_dialog);
  gtk_widget_destroy(GTK_WIDGET(self));
}

// The page's alert and confirm become the desktop's own message boxes.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  // Prompt and before-unload dialogs fall back to WebKit's own handling.
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // The box is shown without blocking. The extra reference keeps the script dialog alive until the
  // response handler closes it.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), dialog);
  gtk_widget_show(box);
  return TRUE;
}

// forget_window frees the entry, so closed must not be used after this call.
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* closed = static_cast<Runtime::WindowEntry*>(data);
  RuntimeAccess::forget(*closed->runtime, closed);
}

// Serves fennimo: requests from the embedded assets. A missing asset gives a not-found error and a
// failed decompression gives its message.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* runtime = static_cast<const Runtime*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto asset = find_asset(runtime->context().assets, path ? path : "");
  if (!asset) {
    const GlibPtr<GError> error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset at %s", path));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto bytes = decompress(asset->compressed);
  if (!bytes) {
    const GlibPtr<GError> error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", bytes.error().message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The decompressed body moves to the heap. The GBytes frees it through the free function once
  // its last reference, possibly held by the stream, goes.
  auto* body = new std::string(std::move(*bytes));
  const GlibPtr<GBytes> content(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  const GlibPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(content.get()));
  const GlibPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(content.get()))));
  // The mime type is copied into a std::string for a NUL-terminated c_str.
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

Runtime::Runtime(ProgramDescription context) : context_(std::move(context)) {}

// The signal handlers are disconnected before each window is destroyed, so on_window_destroyed
// does not erase from windows_ while this loop walks it.
Runtime::~Runtime() {
  if (current_runtime == this) current_runtime = nullptr;
  for (auto& entry : windows_) {
    g_signal_handlers_disconnect_by_data(entry->window, entry.get());
    gtk_widget_destroy(entry->window);
  }
}

// The order is fixed: router, then each plugin's setup and commands in turn, then GTK, then
// windows. A setup error is reported as "plugin <name>: <message>". end_process returns success
// with no runtime and leaves later plugins unset.
Result<std::unique_ptr<Runtime>> Runtime::start(Builder builder, ProgramDescription context) {
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(context)));
  runtime->router_.permissions = runtime->context_.permissions;
  runtime->router_.app_handler = std::move(builder.invoke_handler);
  add_app_commands(runtime->router_.plugin_commands, runtime->context_);

  for (auto& plugin : builder.plugins) {
    if (plugin.setup) {
      auto outcome = plugin.setup(*runtime);
      if (!outcome) return fail(fmt::format("plugin {}: {}", plugin.name, outcome.error().message));
      if (*outcome == SetupOutcome::end_process) return nullptr;
    }
    // insert_or_assign lets a later plugin with the same name and command replace an earlier one.
    for (auto& [name, command] : plugin.commands)
      runtime->router_.plugin_commands.insert_or_assign(
          fmt::format("plugin:{}|{}", plugin.name, name), std::move(command));
    for (auto& script : plugin.page_scripts) runtime->page_scripts_.push_back(std::move(script));
  }

  // The identifier names the program to the desktop (window class, Wayland app id), so the
  // window finds its desktop entry and icon.
  g_set_prgname(runtime->context_.identifier.c_str());
  g_set_application_name(runtime->context_.product_name.c_str());
  // Without a display, start fails before any window is made.
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: no display");
  for (const auto& config : runtime->context_.windows)
    if (auto created = runtime->create_window(config); !created)
      return std::unexpected(created.error());
  // current_runtime is set only after every window exists, so queued events never reach a
  // half-built runtime.
  current_runtime = runtime.get();
  return runtime;
}

// Page scripts are all collected in start before this runs, so every window gets all of them.
Status Runtime::create_window(const WindowConfig& config) {
  const auto icon = window_icon_from_png(context_.window_icon_png);
  if (!icon) return fail(icon.error());
  auto entry = std::make_unique<WindowEntry>();
  entry->runtime = this;
  entry->label = config.label;

  // Each window gets its own ephemeral context, which keeps no website data on disk.
  const GlibPtr<WebKitWebContext> web_context(webkit_web_context_new_ephemeral());
  // The scheme handler keeps this runtime as user data, so the runtime must outlive the context.
  webkit_web_context_register_uri_scheme(web_context.get(), "fennimo", serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "fennimo");
  // Treating the fennimo scheme as secure and CORS-enabled lets the page use it like an https
  // origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "fennimo");

  const GlibPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  for (const auto& source : page_scripts_) {
    const GlibPtr<WebKitUserScript> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  // The detail "fennimo" matches the handler name registered below and the messageHandlers.fennimo
  // the page scripts post to.
  g_signal_connect(content.get(), "script-message-with-reply-received::fennimo",
                   G_CALLBACK(on_script_message), entry.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                              "fennimo", nullptr))
    return fail("cannot register the command bridge");

  entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                             "user-content-manager", content.get(), nullptr));
  // No user data is passed; on_script_dialog finds the parent window from the view.
  g_signal_connect(entry->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);

  entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(entry->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  // Only the minimum size is set; a zero minimum leaves the window free to shrink.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  gtk_window_set_icon(window, icon->get());

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
  // The destroy signal is the only path that removes an entry from windows_.
  g_signal_connect(entry->window, "destroy", G_CALLBACK(on_window_destroyed), entry.get());
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), this);

  // dev_url is loaded as it stands. Otherwise the page entry is joined to page_origin with a
  // slash.
  const std::string uri =
      context_.dev_url.empty() ? fmt::format("{}/{}", page_origin, config.page) : context_.dev_url;
  webkit_web_view_load_uri(entry->view, uri.c_str());
  gtk_widget_show_all(entry->window);
  // The entry moves into windows_ only after every step has succeeded.
  windows_.push_back(std::move(entry));
  return {};
}

// Erasing frees the entry. gtk_main_quit is called only while the loop runs, so closing windows
// before run_event_loop does not quit anything.
void Runtime::forget_window(WindowEntry* entry) {
  std::erase_if(windows_, [&](const auto& e) { return e.get() == entry; });
  // Nothing keeps the program alive without a window.
  if (windows_.empty() && gtk_main_level() > 0) gtk_main_quit();
}

// The first window with this label, or null if there is none.
GtkWindow* Runtime::window(std::string_view label) const {
  for (const auto& e : windows_)
    if (e->label == label) return GTK_WINDOW(e->window);
  return nullptr;
}

// An unknown label does nothing. The window is shown first, because a hidden window has no
// GdkWindow to focus.
void Runtime::focus(std::string_view label) {
  GtkWindow* target = window(label);
  if (target == nullptr) return;
  gtk_widget_show(GTK_WIDGET(target));
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(target)))
    gdk_window_focus(surface, gtk_get_current_event_time());
}

WebKitWebView* Runtime::web_view(std::string_view label) const {
  for (const auto& e : windows_)
    if (e->label == label) return e->view;
  return nullptr;
}

// The name and the payload are both written as JSON with invalid UTF-8 replaced. The call is
// skipped when the page has not defined the hook. For name "ready" and payload {"n":1} the script
// is window.__FENNIMO_EVENT__ && window.__FENNIMO_EVENT__("ready", {"n":1}).
std::string event_script(std::string_view name, const Json& payload) {
  const auto text = [](const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return fmt::format("window.__FENNIMO_EVENT__ && window.__FENNIMO_EVENT__({}, {})",
                     text(Json(std::string(name))), text(payload));
}

// The script runs in every window, and no result is awaited.
void Runtime::emit(std::string_view name, const Json& payload) {
  const std::string script = event_script(name, payload);
  for (const auto& e : windows_)
    webkit_web_view_evaluate_javascript(e->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// Without windows the call returns at once instead of starting a loop that nothing would end.
void Runtime::run_event_loop() {
  if (!windows_.empty()) gtk_main();
}

// The event is queued on GLib's default main context and emitted when the loop is idle. If no
// runtime exists then, the event is dropped. The destroy function frees it either way.
void post_event(std::string name, Json payload) {
  struct Event {
    std::string name;
    Json payload;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        const auto* event = static_cast<const Event*>(data);
        if (current_runtime != nullptr) current_runtime->emit(event->name, event->payload);
        return G_SOURCE_REMOVE;
      },
      new Event{std::move(name), std::move(payload)},
      [](gpointer data) { delete static_cast<Event*>(data); });
}

}  // namespace fennimo::shell
