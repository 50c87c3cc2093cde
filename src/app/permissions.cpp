/*
 * Builds the table of commands the page in the main window may call. Each plugin's command names
 * sit in a fixed array, `granted_sets` pairs each array with its plugin name, and
 * `build_permission_table` expands every pair into a key "plugin:{plugin}|{command}" mapped to a
 * single grant for `main_window_label`. It also gives the opener plugin a global scope that allows
 * mailto, tel, http and https URLs and denies none, and sets `app_permissions_present` to false.
 * Each call builds a fresh table from the constant arrays, so no state is shared between calls.
 */
#include "app/permissions.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

namespace fennimo::app {
namespace {

// One plugin's name with a view of its command names; the span refers to one of the constexpr
// arrays below, which last for the whole program, so the view never dangles.
struct GrantedSet {
  std::string_view plugin;
  std::span<const std::string_view> commands;
};

// Each declared size must equal the number of names given. More names fail to compile, but fewer
// are accepted and leave empty views that would become keys such as "plugin:app|".
constexpr std::array<std::string_view, 8> app_commands{
    "bundle_type",     "framework_version",         "identifier", "name", "register_listener",
    "remove_listener", "supports_multiple_windows", "version"};
constexpr std::array<std::string_view, 3> dialog_commands{"message", "open", "save"};
constexpr std::array<std::string_view, 4> event_commands{"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> image_commands{"from_bytes", "from_path", "new", "rgba",
                                                         "size"};
constexpr std::array<std::string_view, 1> log_commands{"log"};
// Every name is unique within its array, so every key built from it is distinct; a repeated name
// would only produce a second key equal to the first.
constexpr std::array<std::string_view, 22> menu_commands{"append",
                                                         "create_default",
                                                         "get",
                                                         "insert",
                                                         "is_checked",
                                                         "is_enabled",
                                                         "items",
                                                         "new",
                                                         "popup",
                                                         "prepend",
                                                         "remove",
                                                         "remove_at",
                                                         "set_accelerator",
                                                         "set_as_app_menu",
                                                         "set_as_help_menu_for_nsapp",
                                                         "set_as_window_menu",
                                                         "set_as_windows_menu_for_nsapp",
                                                         "set_checked",
                                                         "set_enabled",
                                                         "set_icon",
                                                         "set_text",
                                                         "text"};
constexpr std::array<std::string_view, 2> opener_commands{"open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 8> path_commands{
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 1> resources_commands{"close"};
constexpr std::array<std::string_view, 12> tray_commands{"get_by_id",
                                                         "new",
                                                         "remove_by_id",
                                                         "set_icon",
                                                         "set_icon_as_template",
                                                         "set_icon_with_as_template",
                                                         "set_menu",
                                                         "set_show_menu_on_left_click",
                                                         "set_temp_dir_path",
                                                         "set_title",
                                                         "set_tooltip",
                                                         "set_visible"};
constexpr std::array<std::string_view, 4> webview_commands{
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
constexpr std::array<std::string_view, 28> window_commands{
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};

// The plugin names become the key prefixes and are all different, so no two sets can produce the
// same key; the declared count of 12 must match the entries.
constexpr std::array<GrantedSet, 12> granted_sets{{
    {"app", app_commands},
    {"dialog", dialog_commands},
    {"event", event_commands},
    {"image", image_commands},
    {"log", log_commands},
    {"menu", menu_commands},
    {"opener", opener_commands},
    {"path", path_commands},
    {"resources", resources_commands},
    {"tray", tray_commands},
    {"webview", webview_commands},
    {"window", window_commands},
}};

}  // namespace

shell::PermissionTable build_permission_table() {
  shell::PermissionTable table;
  // Built once and copied into every entry, so each command carries the same grant naming the
  // window "main".
  const shell::Grant grant{true, std::string(main_window_label)};
  // 98 keys in all (8+3+4+5+1+22+2+8+1+12+4+28), for example "plugin:window|title" or
  // "plugin:opener|open_url".
  for (const auto& set : granted_sets)
    for (const auto command : set.commands)
      table.allowed.emplace(fmt::format("plugin:{}|{}", set.plugin, command),
                            std::vector<shell::Grant>{grant});
  // The ordered JSON keeps "allow" before "deny". Each allow entry is an object with one "url"
  // pattern. "deny" is given as an explicit empty array rather than left out.
  table.global_scopes.emplace("opener",
                              nlohmann::ordered_json{{"allow",
                                                      {{{"url", "mailto:*"}},
                                                       {{"url", "tel:*"}},
                                                       {{"url", "http://*"}},
                                                       {{"url", "https://*"}}}},
                                                     {"deny", nlohmann::ordered_json::array()}});
  table.app_permissions_present = false;
  return table;
}

}  // namespace fennimo::app
