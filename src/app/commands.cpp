#include "app/commands.hpp"

namespace fennimo::app {

std::optional<CommandOutcome> invoke_handler(ServiceState&, std::string_view,
                                             const nlohmann::ordered_json&) {
  return std::nullopt;
}

}  // namespace fennimo::app
