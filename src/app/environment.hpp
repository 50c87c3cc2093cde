#pragma once

// Everything the program asks of the machine and the desktop, in one record handed in where the
// application is built. The program runs with the defaults; a test gives its own addresses, a
// loopback port, platform calls it can fail, and a folder chooser and link handler that answer
// in the user's place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/calls.hpp"
#include "platform/lan_address.hpp"
#include "server/transfer_server.hpp"
#include "shell/dialog.hpp"
#include "shell/opener.hpp"

namespace fennimo::app {

struct Environment {
  platform::AddressLister addresses = platform::system_address_lister();
  std::string listen_address = std::string(server::default_listen_address);
  // The real path behind a text the folder picker gave the page, when it gave one; the page
  // only holds text, and a name that is not valid UTF-8 reaches it with U+FFFD in it.
  std::function<std::optional<std::string>(std::string_view text)> picked_path = {};
  // The syncs, file times and volume questions of every folder the service prepares and serves.
  std::reference_wrapper<const platform::Calls> calls = platform::system_calls();
  shell::Picker pick = shell::desktop_picker();
  shell::UriLauncher open_uri = shell::desktop_uri_launcher();
};

}  // namespace fennimo::app
