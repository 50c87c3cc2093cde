/*
 * Checks the permission table built for the page and how shell::dispatch applies it. The fixture
 * registers five plugin commands that answer "ran" and an app handler that records the program's
 * own commands. Each reply therefore shows whether the table let a command through, refused it as
 * not allowed by ACL, or found no command at all. Grants are tied to the window "main" and to a
 * local page.
 */
#include "app/permissions.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/bridge.hpp"
#include "shell/opener.hpp"

namespace fennimo::app {
namespace {

using shell::Answer;
using shell::Caller;
using shell::Json;

const Caller main_page{"main", true};

// Routes through the real check; every plugin command that passes answers "ran", and the
// program's own commands answer their name.
struct Fixture {
  shell::CommandRouter router;
  std::vector<std::string> own_calls;

  Fixture() {
    router.permissions = build_permission_table();
    for (const char* key : {"plugin:dialog|open", "plugin:log|log", "plugin:opener|open_path",
                            "plugin:window|set_title", "plugin:window|title"})
      router.plugin_commands.emplace(key,
                                     [](const shell::Invocation&, const shell::Respond& respond) {
                                       respond(shell::success("ran"));
                                     });
    // Returning nullopt is how the handler reports an unknown command, which dispatch turns into
    // the not-found error. Every other name is recorded and echoed back.
    router.app_handler = [this](std::string_view command, const Json&) -> std::optional<Answer> {
      if (command == "nonexistent") return std::nullopt;
      own_calls.emplace_back(command);
      return shell::success(std::string(command));
    };
  }

  // Sends the command with empty args as the JSON text a page would send, and returns the reply
  // text exactly as it would go back.
  std::string send(std::string_view cmd, const Caller& caller = main_page) {
    std::string reply;
    shell::dispatch(router, Json{{"cmd", cmd}, {"args", Json::object()}}.dump(), caller,
                    [&](const Answer& a) { reply = shell::reply_text(a); });
    return reply;
  }
};

// 98 entries, each a plugin command with a single grant for main and a local page. The per-plugin
// counts below add up to 98.
TEST(PermissionTable, HoldsTheDefaultSetsOfTheGrantedPlugins) {
  const auto table = build_permission_table();
  EXPECT_EQ(table.allowed.size(), 98u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.app_permissions_present);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // The text between the 7-character "plugin:" prefix and the "|" is the plugin name, e.g.
    // "window" from "plugin:window|title".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local_only);
    EXPECT_EQ(grants[0].window_pattern, "main");
  }
  const std::map<std::string, int> expected{
      {"app", 8},    {"dialog", 3}, {"event", 4},     {"image", 5}, {"log", 1},     {"menu", 22},
      {"opener", 2}, {"path", 8},   {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_plugin, expected);
}

TEST(PermissionTable, GrantsThePageItsTwoPluginCommands) {
  Fixture f;
  EXPECT_EQ(f.send("plugin:dialog|open"), R"({"ok":"ran"})");
  EXPECT_EQ(f.send("plugin:log|log"), R"({"ok":"ran"})");
  EXPECT_EQ(f.send("plugin:window|title"), R"({"ok":"ran"})");
}

// open_path and set_title have handlers registered but no grant, so the refusal comes from the
// table and not from a missing handler.
TEST(PermissionTable, RefusesWhatNoGrantNames) {
  Fixture f;
  EXPECT_EQ(f.send("plugin:opener|open_path"),
            R"({"err":"Command plugin:opener|open_path not allowed by ACL"})");
  EXPECT_EQ(f.send("plugin:window|set_title"),
            R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  // The key is quoted as the page named it, even when no plugin has such a command.
  EXPECT_EQ(f.send("plugin:Dialog|open"),
            R"({"err":"Command plugin:Dialog|open not allowed by ACL"})");
}

TEST(PermissionTable, GrantsOnlyTheWindowMainAndTheLocalPage) {
  Fixture f;
  EXPECT_EQ(f.send("plugin:dialog|open", Caller{"other", true}),
            R"({"err":"Command plugin:dialog|open not allowed by ACL"})");
  EXPECT_EQ(f.send("plugin:dialog|open", Caller{"main", false}),
            R"({"err":"Command plugin:dialog|open not allowed by ACL"})");
}

// Own commands pass without any entry in allowed. An unknown one reaches the handler and gets the
// not-found text rather than an ACL refusal.
TEST(PermissionTable, OwnCommandsNeedNoEntry) {
  Fixture f;
  for (const char* command : {"get_status", "start_service", "get_network_stats", "set_folder"}) {
    EXPECT_FALSE(f.router.permissions.allowed.contains(command));
    EXPECT_EQ(f.send(command), fmt::format(R"({{"ok":"{}"}})", command));
  }
  EXPECT_EQ(f.own_calls.size(), 4u);
  EXPECT_EQ(f.send("nonexistent"), R"({"err":"Command nonexistent not found"})");
}

// A page that is not local is refused even for own commands, before the handler runs.
TEST(PermissionTable, OwnCommandsAreNotServedToARemotePage) {
  Fixture f;
  EXPECT_EQ(f.send("set_folder", Caller{"main", false}),
            R"({"err":"Command set_folder not allowed by ACL"})");
  EXPECT_TRUE(f.own_calls.empty());
}

// Only the opener has a global scope. It allows http, https, mailto and tel patterns and denies
// nothing explicitly, so file, javascript, ftp and bare paths fall outside it.
TEST(PermissionTable, OpenerScopeHoldsTheFourUrlPatterns) {
  const auto table = build_permission_table();
  ASSERT_EQ(table.global_scopes.size(), 1u);
  const Json& scope = table.global_scopes.at("opener");
  EXPECT_EQ(
      scope.dump(),
      R"({"allow":[{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}],"deny":[]})");
  for (const char* url : {"https://example.com/a", "http://x", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(shell::url_in_scope(&scope, url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "/tmp/a", ""})
    EXPECT_FALSE(shell::url_in_scope(&scope, url)) << url;
}

}  // namespace
}  // namespace fennimo::app
