/*
 * Turns clicks on outside links into the desktop's default handler. A script added to every page
 * catches plain left clicks on http, https, mailto and tel links that target _blank or are held
 * with Ctrl or Shift, stops the page's own navigation and posts a plugin:opener|open_url command
 * through the fennimo message handler. That command checks the address against the opener's scope,
 * deny entries before allow entries, and only then passes it to the launcher, answering with an
 * error or null.
 */
#include "shell/opener.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

namespace fennimo::shell {
namespace {

// Sends plain left clicks on external links that would leave the page to the opener. It runs
// after the page's own handlers (bubbling, on the window) so a click the page handled stays put.
constexpr const char* link_script = R"JS((function () {
  const external = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    const link = path.find((node) => node instanceof HTMLAnchorElement) ||
      (event.target instanceof Element ? event.target.closest('a') : null);
    if (!link || !link.href) return;
    let url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (!external.includes(url.protocol)) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    window.webkit.messageHandlers.fennimo.postMessage(
      JSON.stringify({ cmd: 'plugin:opener|open_url', args: { url: url.href } }));
  });
})();)JS";

// On success there is nothing to report. On failure the GError's message is copied before the
// error is freed, and when GIO set no error a fixed text stands in.
Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string message = error ? error->message : "cannot open the address";
  if (error) g_error_free(error);
  return fail(std::move(message));
}

// Anything but an array matches nothing; entries without a string "url" are skipped, so [{"url":
// 5}, {}] never matches.
bool any_entry_matches(const Json& entries, std::string_view url) {
  if (!entries.is_array()) return false;
  for (const auto& entry : entries) {
    const auto pattern = entry.find("url");
    if (pattern != entry.end() && pattern->is_string() &&
        wildcard_match(pattern->get<std::string>(), url))
      return true;
  }
  return false;
}

}  // namespace

UriLauncher desktop_uri_launcher() {
  return launch_default;
}

// A missing scope refuses everything. Deny is checked first, so an address matching both a deny
// and an allow entry is refused; a scope without an "allow" key refuses everything as well.
bool url_in_scope(const Json* scope, std::string_view url) {
  if (scope == nullptr) return false;
  if (const auto deny = scope->find("deny"); deny != scope->end() && any_entry_matches(*deny, url))
    return false;
  const auto allow = scope->find("allow");
  return allow != scope->end() && any_entry_matches(*allow, url);
}

// Runtime::start prefixes each command with the plugin name, so "open_url" is reached as
// "plugin:opener|open_url", the name the page script posts.
Plugin opener_plugin(UriLauncher launch) {
  Plugin plugin;
  plugin.name = "opener";
  plugin.page_scripts.emplace_back(link_script);
  plugin.commands.emplace(
      "open_url", [launch = std::move(launch)](const Invocation& call, const Respond& respond) {
        // Without a url argument the command goes no further.
        const auto url = string_argument(call, "url", respond);
        if (!url) return;
        // The scope comes with the call, so the check runs before anything reaches the desktop.
        if (!url_in_scope(call.scope, *url)) {
          respond(failure(fmt::format("Not allowed to open url {}", *url)));
          return;
        }
        const Status launched = launch(*url);
        // The launcher's message goes to the page unchanged.
        if (!launched) {
          respond(failure(launched.error().message));
          return;
        }
        respond(success(nullptr));
      });
  return plugin;
}

}  // namespace fennimo::shell
