#pragma once

// What the page in the window "main" may call: the default command sets of the framework's core
// plugins and of the dialog, log and opener plugins, for the locally served page only. The
// program's own commands need no entry.

#include "shell/acl.hpp"

namespace fennimo::app {

inline constexpr std::string_view main_window_label = "main";

shell::PermissionTable build_permission_table();

}  // namespace fennimo::app
