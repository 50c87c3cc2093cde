#pragma once

// The page's four commands. The window framework calls `invoke_handler` on its main thread for
// every command that is not a plugin's.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "app/service_state.hpp"

namespace fennimo::app {

// A command's answer: its JSON result, or its error value (a text the page shows unchanged).
struct CommandOutcome {
  bool ok;
  nlohmann::ordered_json value;
};

// None when `command` is not one of the program's own; the framework then answers
// "Command {} not found".
std::optional<CommandOutcome> invoke_handler(ServiceState& state, std::string_view command,
                                             const nlohmann::ordered_json& args);

}  // namespace fennimo::app
