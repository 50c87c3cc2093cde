#pragma once

// The page's four commands. The window framework calls `invoke_handler` on its main thread for
// every command that is not a plugin's.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/environment.hpp"
#include "app/service_state.hpp"
#include "shell/bridge.hpp"

namespace fennimo::app {

// None when `command` is not one of the program's own; the framework then answers
// "Command {} not found". An error's value is a text the page shows unchanged.
std::optional<shell::Answer> invoke_handler(ServiceState& state, std::string_view command,
                                            const nlohmann::ordered_json& args,
                                            const Environment& environment);

}  // namespace fennimo::app
