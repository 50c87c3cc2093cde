#pragma once

// The page's four commands. The window framework calls `invoke_handler` on its main thread for
// every command that is not a plugin's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/service_state.hpp"
#include "platform/lan_address.hpp"
#include "server/http_server.hpp"
#include "shell/bridge.hpp"

namespace fennimo::app {

// What the commands ask of the machine. The program always runs with the defaults; tests give
// their own addresses and a loopback port.
struct CommandEnvironment {
  platform::AddressLister addresses = platform::system_address_lister();
  std::string listen_address = std::string(server::default_listen_address);
  // The real path behind a text the folder picker gave the page, when it gave one; the page
  // only holds text, and a name that is not valid UTF-8 reaches it with U+FFFD in it.
  std::function<std::optional<std::string>(std::string_view text)> picked_path = {};
};

// None when `command` is not one of the program's own; the framework then answers
// "Command {} not found". An error's value is a text the page shows unchanged.
std::optional<shell::Answer> invoke_handler(ServiceState& state, std::string_view command,
                                            const nlohmann::ordered_json& args);

std::optional<shell::Answer> invoke_handler(ServiceState& state, std::string_view command,
                                            const nlohmann::ordered_json& args,
                                            const CommandEnvironment& environment);

}  // namespace fennimo::app
