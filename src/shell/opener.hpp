#pragma once

// The URL opener plugin: links the page opens in a new window (or with Ctrl or Shift held) go to
// the desktop's default handler, within the URL scope of the permission table.

#include <functional>
#include <string>

#include "shell/window_framework.hpp"

namespace fennimo::shell {

// Opens an address; the program hands it to the desktop, a test that must not open a browser
// notes it.
using UriLauncher = std::function<Status(const std::string& uri)>;

// The desktop's default handler for the address.
UriLauncher desktop_uri_launcher();

// Whether `url` matches an allowed entry of the opener's scope and no denied one.
bool url_in_scope(const Json* scope, std::string_view url);

// Opens every address in scope with `launch`.
Plugin opener_plugin(UriLauncher launch);

}  // namespace fennimo::shell
