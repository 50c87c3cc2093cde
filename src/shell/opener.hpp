#pragma once

// The URL opener plugin: links the page opens in a new window (or with Ctrl or Shift held) go to
// the desktop's default handler, within the URL scope of the permission table.

#include <functional>
#include <string>

#include "shell/window_framework.hpp"

namespace fennimo::shell {

using UriLauncher = std::function<Status(const std::string& uri)>;

// Replaces the desktop's default handler, for tests that must not open a browser; empty
// restores it.
void set_uri_launcher(UriLauncher launcher);

// Whether `url` matches an allowed entry of the opener's scope and no denied one.
bool url_in_scope(const Json* scope, std::string_view url);

Plugin opener_plugin();

}  // namespace fennimo::shell
