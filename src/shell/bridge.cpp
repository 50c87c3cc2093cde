/*
 * Turns one message text from the page into exactly one answer. dispatch parses the text and sends
 * names beginning "plugin:" through the permission table to the registered plugin command, with
 * that plugin's global scope. It sends every other name to the program's handler, refusing remote
 * callers when no program permissions exist. Every path answers through a wrapper that passes on
 * only the first answer, and an exception becomes a failure answer.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

namespace fennimo::shell {
namespace {

struct Message {
  std::string command;
  Json args;
};

std::optional<Message> parse_message(std::string_view text) {
  // Exceptions are turned off here, so invalid text yields a discarded value, which fails the
  // object check below.
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return std::nullopt;
  Message message{cmd->get<std::string>(), Json::object()};
  // A missing or null "args" stays an empty object, so commands can look keys up directly; an
  // array or scalar rejects the whole message.
  if (const auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    message.args = std::move(*args);
  }
  return message;
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

// How a JSON value is described in an argument error.
std::string describe(const Json& value) {
  // Strings are shown in their quoted JSON form, with invalid UTF-8 replaced rather than thrown
  // on; arrays and objects are named only by kind.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

void run_plugin_command(const CommandRouter& router, const Message& message, const Caller& caller,
                        const Respond& respond) {
  // The permission check comes before the lookup, so an unregistered command the caller may not
  // run is answered "not allowed" rather than "not found".
  if (!is_allowed(router.permissions, message.command, caller)) {
    respond(failure(not_allowed_text(message.command)));
    return;
  }
  const auto command = router.plugin_commands.find(message.command);
  if (command == router.plugin_commands.end()) {
    respond(failure(not_found_text(message.command)));
    return;
  }
  // The key has the form "plugin:<plugin>|<command>", and 7 skips "plugin:". Example:
  // "plugin:dialog|open" gives plugin "dialog" and name "open".
  const std::string_view key = message.command;
  const std::size_t bar = key.find('|');
  const std::string_view plugin = key.substr(7, bar - 7);
  const std::string_view name = key.substr(bar + 1);
  const auto scope = router.permissions.global_scopes.find(plugin);
  const Json* scope_value =
      scope == router.permissions.global_scopes.end() ? nullptr : &scope->second;
  // The Invocation's name and args refer into the message, which lives only for this dispatch
  // call; respond may still be called later.
  command->second(Invocation{name, message.args, caller, scope_value}, respond);
}

}  // namespace

void dispatch(const CommandRouter& router, std::string_view text, const Caller& caller,
              Respond respond) {
  // Exactly one answer reaches the page, whatever a command does.
  auto answered = std::make_shared<bool>(false);
  Respond once = [respond = std::move(respond), answered](Answer answer) {
    if (*answered) return;
    *answered = true;
    respond(std::move(answer));
  };
  try {
    const auto message = parse_message(text);
    if (!message) {
      once(failure("malformed command message"));
      return;
    }
    if (message->command.starts_with("plugin:")) {
      run_plugin_command(router, *message, caller, once);
      return;
    }
    // A page from anywhere but the program itself never reaches the program's commands.
    if (!caller.local_origin && !router.permissions.app_permissions_present) {
      once(failure(not_allowed_text(message->command)));
      return;
    }
    std::optional<Answer> answer;
    // With no handler, or when it returns nothing, the answer is "Command <name> not found".
    if (router.app_handler) answer = router.app_handler(message->command, message->args);
    once(answer ? std::move(*answer) : failure(not_found_text(message->command)));
  } catch (const std::exception& e) {
    once(failure(e.what()));
  } catch (...) {
    once(failure("command failed"));
  }
}

std::string reply_text(const Answer& answer) {
  Json reply = Json::object();
  // Example: success with value 3 gives {"ok":3}, and failure with "boom" gives {"err":"boom"}.
  reply[answer.ok ? "ok" : "err"] = answer.value;
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string missing_argument(std::string_view command, std::string_view key) {
  // Example: command "open" and key "options" give "invalid args `options` for command `open`:
  // command open missing required key options".
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

std::string invalid_argument(std::string_view command, std::string_view key, const Json& value,
                             std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                     command, describe(value), expected);
}

std::optional<std::string> string_argument(const Invocation& call, std::string_view key,
                                           const Respond& respond) {
  const auto it = call.args.find(key);
  // A null value counts as missing, so {"message": null} gets the missing-key answer rather than a
  // type error.
  if (it == call.args.end() || it->is_null()) {
    respond(failure(missing_argument(call.command, key)));
    return std::nullopt;
  }
  if (!it->is_string()) {
    respond(failure(invalid_argument(call.command, key, *it, "a string")));
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace fennimo::shell
