#pragma once

// The command bridge between the page and the back end. The page posts the JSON text
// {"cmd": name, "args": {...}}; the answer is the JSON text {"ok": result} or {"err": error}.
// Plugin commands ("plugin:<plugin>|<command>") pass the permission table first; the
// program's own commands go to its handler.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/acl.hpp"

namespace fennimo::shell {

using Json = nlohmann::ordered_json;

struct Answer {
  bool ok;
  Json value;
};

inline Answer success(Json value) {
  return {true, std::move(value)};
}
inline Answer failure(Json value) {
  return {false, std::move(value)};
}

// Called exactly once per command, on the main thread; possibly after the command returned.
using Respond = std::function<void(Answer)>;

struct Invocation {
  std::string_view command;  // the plugin's command name, "open" of "plugin:dialog|open"
  const Json& args;
  const Caller& caller;
  const Json* scope;  // the plugin's global scope, when the permission table carries one
};

using PluginCommand = std::function<void(const Invocation& call, Respond respond)>;

// The program's own commands; none when `command` is not one of them.
using AppHandler = std::function<std::optional<Answer>(std::string_view command, const Json& args)>;

struct CommandRouter {
  std::map<std::string, PluginCommand, std::less<>> plugin_commands;  // "plugin:dialog|open"
  AppHandler app_handler;
  PermissionTable permissions;
};

void dispatch(const CommandRouter& router, std::string_view message, const Caller& caller,
              Respond respond);

// {"ok":...} or {"err":...}; text that is not valid UTF-8 is replaced, never thrown on.
std::string reply_text(const Answer& answer);

// The answers to malformed arguments, worded alike for every command.
std::string missing_argument(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key, const Json& value,
                             std::string_view expected);

// Reads an argument of the expected JSON kind, or answers the argument error.
std::optional<std::string> string_argument(const Invocation& call, std::string_view key,
                                           const Respond& respond);

}  // namespace fennimo::shell
