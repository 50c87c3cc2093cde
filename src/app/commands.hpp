#pragma once

// The page's four commands. The window framework calls `invoke_handler` on its main thread for
// every command that is not a plugin's.

#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/lan_address.hpp"
#include "app/service_state.hpp"

namespace fennimo::app {

// A command's answer: its JSON result, or its error value (a text the page shows unchanged).
struct CommandOutcome {
  bool ok;
  nlohmann::ordered_json value;
};

// What the commands ask of the machine. The program always runs with the defaults; tests give
// their own addresses and a loopback port.
struct CommandEnvironment {
  AddressLister addresses = system_address_lister();
  std::string listen_address = "0.0.0.0:5100";
  // The real path behind a text the folder picker gave the page, when it gave one; the page
  // only holds text, and a name that is not valid UTF-8 reaches it with U+FFFD in it.
  std::function<std::optional<std::string>(std::string_view text)> picked_path = {};
};

// None when `command` is not one of the program's own; the framework then answers
// "Command {} not found".
std::optional<CommandOutcome> invoke_handler(ServiceState& state, std::string_view command,
                                             const nlohmann::ordered_json& args);

std::optional<CommandOutcome> invoke_handler(ServiceState& state, std::string_view command,
                                             const nlohmann::ordered_json& args,
                                             const CommandEnvironment& environment);

}  // namespace fennimo::app
