#pragma once

// Access control for the page's plugin commands: a resolved table of grants, checked before any
// plugin code runs.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fennimo::shell {

// Who sent a command: the window it came from and whether its page is the locally served one.
struct Caller {
  std::string window_label;
  bool local_origin = false;
};

struct Grant {
  bool local_only = true;      // the locally served page only, no remote origin
  std::string window_pattern;  // wildcard pattern over window labels
};

struct PermissionTable {
  // Keyed "plugin:<plugin>|<command>", in byte order.
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  // Per plugin: {"allow": [...], "deny": [...]}, handed to that plugin's commands.
  std::map<std::string, nlohmann::ordered_json, std::less<>> global_scopes;
  // False when the program declares no permissions for its own commands, which then need none.
  bool app_permissions_present = false;
};

// "*" matches any run of characters, everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether a grant for `key` applies to `caller` and no denial does.
bool is_allowed(const PermissionTable& table, std::string_view key, const Caller& caller);

// "Command {} not allowed by ACL".
std::string not_allowed_text(std::string_view command);

}  // namespace fennimo::shell
