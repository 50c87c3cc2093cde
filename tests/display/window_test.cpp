// The real window under a private Xvfb: the program's own plugins, context and embedded page,
// driven by script evaluated in the page.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_context.hpp"
#include "app/app_main.hpp"
#include "app/embedded_assets.hpp"
#include "app/log_service.hpp"
#include "display/chooser_answer.hpp"
#include "display/window_harness.hpp"
#include "shell/dialog.hpp"
#include "shell/opener.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

// Passed to posix_spawn, so the later launch inherits DISPLAY and the XDG directories set in
// SetUpTestSuite.
extern char** environ;

namespace fennimo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Clock;
using testing::finish_in_page;
using testing::invoke;
using testing::pump_for;
using testing::pump_until;
using testing::run_in_page;
using testing::start_in_page;
using testing::test_deadline;
using testing::wait_for_toplevel;

// All tests share one runtime, window and page built once for the suite. Tests that change
// shared_answer or the window's size put them back at their end, so later tests find the usual
// state.
class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Gives the suite's set-up its own 60 s budget before it pumps anything.
    test_deadline = Clock::now() + 60s;
    // Worked out before the claim check, so SetUp can report either case. If another suite holds
    // the window, the reason names it. If this suite holds it while shared_runtime is still null,
    // an assertion below must have failed.
    shared_skip_reason =
        testing::window_skip_reason("Window", testing::window_suite_of_process("Window"));
    // The first name asked for is kept, so this returns "Window" only when this suite claimed the
    // process first.
    if (testing::window_suite_of_process("Window") != "Window") return;
    ASSERT_TRUE(testing::start_shared_display()) << "cannot start Xvfb";
    // Heap-allocated and deleted in TearDownTestSuite. The XDG data and runtime directories point
    // inside it, and the runtime directory gets owner-only permissions, as the XDG base directory
    // rules require.
    shared_home = new testing::TempDir;
    fs::create_directories(*shared_home / "data");
    fs::create_directories(*shared_home / "run");
    fs::permissions(*shared_home / "run", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (*shared_home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*shared_home / "run").c_str(), 1);

    // Unless a test swaps shared_answer, picks are answered with the data folder and recorded in
    // shared_picks.
    answer_picks_with_the_data_folder();

    auto context = build_app_context(embedded_files());
    ASSERT_TRUE(context) << context.error().message;
    Environment environment;
    environment.pick = testing::picker_answered_by(shared_answer);
    // URIs the program would open are only recorded, so no desktop handler runs during the tests.
    environment.open_uri = [](const std::string& uri) -> Status {
      shared_launched.push_back(uri);
      return {};
    };
    auto started = shell::Runtime::start(
        build_application(std::make_shared<ServiceState>(), std::move(environment)),
        std::move(*context));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_NE(*started, nullptr);
    // Taken out of its owner and deleted by hand in TearDownTestSuite. shared_runtime stays null
    // if any earlier assertion fails, which is what SetUp checks before skipping.
    shared_runtime = started->release();
    shared_view = shared_runtime->web_view("main");
    ASSERT_NE(shared_view, nullptr);
    // Waits for the first load to end, then polls in the page for up to 500 × 20 ms = 10 s for
    // .brand-name, because the page builds its content by script after loading.
    ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(shared_view); }));
    ASSERT_EQ(run_in_page(shared_view, R"(
        for (let i = 0; i < 500 && !document.querySelector('.brand-name'); i++)
          await new Promise((r) => setTimeout(r, 20));
        return String(!!document.querySelector('.brand-name'));)"),
              "true");
  }

  static void answer_picks_with_the_data_folder() {
    shared_answer = [](const shell::PickRequest& request) -> shell::PickAnswer {
      shared_picks.push_back(request);
      return std::vector<std::string>{(*shared_home / "data").string()};
    };
  }

  static void TearDownTestSuite() {
    delete shared_runtime;
    shared_runtime = nullptr;
    // Runs after the runtime and its dialogs are gone and before the temporary home is removed.
    testing::keep_process_when_session_bus_closes();
    delete shared_home;
    shared_home = nullptr;
  }

  void SetUp() override {
    // With no runtime, every test skips and reports the reason worked out in SetUpTestSuite.
    if (shared_runtime == nullptr) GTEST_SKIP() << shared_skip_reason;
    // Each test gets a fresh 60 s budget for all of its waits.
    test_deadline = Clock::now() + 60s;
  }

  static inline testing::TempDir* shared_home = nullptr;
  static inline std::string shared_skip_reason;
  static inline shell::Runtime* shared_runtime = nullptr;
  static inline WebKitWebView* shared_view = nullptr;
  static inline std::vector<shell::PickRequest> shared_picks;
  static inline std::vector<std::string> shared_launched;
  // How the window's chooser is answered; empty, the desktop's chooser asks.
  static inline testing::PickAnswerer shared_answer;
};

TEST_F(Window, OpensTitledCentredAtItsSizeWithTheIcon) {
  GtkWindow* window = shared_runtime->window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Fennimo");
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 820);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  // Centred on the 1600x1000 Xvfb screen: (1600 − 1200) / 2 = 200 and (1000 − 820) / 2 = 90.
  EXPECT_EQ(x, (1600 - 1200) / 2);
  EXPECT_EQ(y, (1000 - 820) / 2);
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gtk_window_get_resizable(window));
  // Asking for an unknown label gives null, not another window.
  EXPECT_EQ(shared_runtime->window("other"), nullptr);
}

TEST_F(Window, CannotBeMadeSmallerThanItsMinimum) {
  GtkWindow* window = shared_runtime->window("main");
  // The 300x200 request is clamped to the 800x600 minimum. The wait ends as soon as the width
  // leaves 1200.
  gtk_window_resize(window, 300, 200);
  int width = 0, height = 0;
  pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width != 1200;
  });
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  // Restores the usual size, which later tests such as the snapshot one expect to be 1200x820.
  gtk_window_resize(window, 1200, 820);
  pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1200;
  });
}

TEST_F(Window, ShowsThePageFromTheEmbeddedAssets) {
  // The page is served through the program's own scheme from the embedded assets, not from disk or
  // the network.
  EXPECT_STREQ(webkit_web_view_get_uri(shared_view), "fennimo://localhost/index.html");
  EXPECT_EQ(run_in_page(shared_view, "return document.title"), "Fennimo");
  EXPECT_EQ(run_in_page(shared_view, "return document.documentElement.lang"), "zh-CN");
  EXPECT_EQ(run_in_page(shared_view, "return document.querySelector('.brand-name').textContent"),
            "Fennimo");
  // The stylesheet applied and the icon decoded: both came through the scheme.
  EXPECT_EQ(run_in_page(shared_view,
                        "return getComputedStyle(document.querySelector('.left-panel')).width"),
            "380px");
  // Waits for the load event only when the image is not yet complete. A natural width of 1024
  // shows the icon's bytes were served and decoded.
  EXPECT_EQ(run_in_page(shared_view, R"(
      const img = document.querySelector('.brand-icon');
      if (!img.complete) await new Promise((r) => img.addEventListener('load', r, {once: true}));
      return String(img.naturalWidth);)"),
            "1024");
  const std::string script = run_in_page(
      shared_view, "return document.querySelector('script[type=module]').getAttribute('src')");
  const auto assets = embedded_files().assets;
  // The module script the page names must be one of the embedded assets.
  EXPECT_TRUE(shell::find_asset(assets, script)) << script;
  // A missing asset makes fetch reject rather than resolve, so the catch turns it into null.
  EXPECT_EQ(run_in_page(shared_view,
                        "return String((await fetch('/missing.js').catch(() => null)) === null)"),
            "true");
}

TEST_F(Window, BridgeRoundTripBeforeAnyCommand) {
  // The expected strings fix both the reply's envelope and its key order.
  EXPECT_EQ(invoke(shared_view, "get_status", shell::Json::object()),
            R"({"ok":{"folder":null,"running":false,"lan_ip":null}})");
  EXPECT_EQ(invoke(shared_view, "get_network_stats", shell::Json::object()),
            R"({"ok":{"bytes_uploaded":0,"bytes_downloaded":0}})");
}

TEST_F(Window, ChoosingAFolderOnThePageSetsIt) {
  shared_picks.clear();
  const std::string folder = (*shared_home / "data").string();
  // Polls for up to 250 × 20 ms = 5 s for the box to gain the set class after the test picker
  // answers.
  const std::string shown = run_in_page(shared_view, R"(
      document.querySelector('.btn-folder').click();
      for (let i = 0; i < 250 && !document.querySelector('.folder-path.set'); i++)
        await new Promise((r) => setTimeout(r, 20));
      return document.querySelector('.folder-path').textContent.trim();)");
  EXPECT_EQ(shown, folder);
  // Exactly one pick request reaches the picker, with the directory flag and the page's title.
  ASSERT_EQ(shared_picks.size(), 1u);
  EXPECT_TRUE(shared_picks[0].directory);
  EXPECT_EQ(shared_picks[0].title, "选择备份文件夹");
  const shell::Json status{{"ok", {{"folder", folder}, {"running", false}, {"lan_ip", nullptr}}}};
  EXPECT_EQ(invoke(shared_view, "get_status", shell::Json::object()), status.dump());
}

TEST_F(Window, PluginCommandsPassOrAreRefusedByTheTable) {
  // Commands the table allows answer under ok. Listed but disallowed ones are refused by the ACL,
  // and unknown ones are reported as not found.
  EXPECT_EQ(invoke(shared_view, "plugin:app|version", shell::Json::object()), R"({"ok":"0.4.5"})");
  EXPECT_EQ(invoke(shared_view, "plugin:app|identifier", shell::Json::object()),
            R"({"ok":"com.fennimo.desktop"})");
  EXPECT_EQ(invoke(shared_view, "plugin:window|set_title", {{"value", "x"}}),
            R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  EXPECT_EQ(invoke(shared_view, "plugin:opener|open_path", {{"path", "/"}}),
            R"({"err":"Command plugin:opener|open_path not allowed by ACL"})");
  EXPECT_EQ(invoke(shared_view, "no_such_command", shell::Json::object()),
            R"({"err":"Command no_such_command not found"})");
  // When the required options key is missing, argument parsing fails before any picker is asked.
  EXPECT_EQ(
      invoke(shared_view, "plugin:dialog|open", shell::Json::object()),
      R"({"err":"invalid args `options` for command `open`: command open missing required key options"})");

  shared_picks.clear();
  const shell::Json options{{"directory", true}, {"multiple", false}, {"title", "选择备份文件夹"}};
  const shell::Json expected{{"ok", (*shared_home / "data").string()}};
  // A well-formed request reaches the picker with its directory, multiple and title options.
  EXPECT_EQ(invoke(shared_view, "plugin:dialog|open", {{"options", options}}), expected.dump());
  ASSERT_EQ(shared_picks.size(), 1u);
  EXPECT_TRUE(shared_picks[0].directory);
  EXPECT_FALSE(shared_picks[0].multiple);
  EXPECT_EQ(shared_picks[0].title, "选择备份文件夹");
}

// The folder a shown chooser is in, once it has loaded it.
std::string current_folder(GtkWidget* chooser) {
  std::string folder;
  // The chooser loads its folder asynchronously, so this allows up to 5 s of its own inside the
  // test budget and returns empty if no folder shows.
  const auto until = Clock::now() + 5s;
  pump_until([&] {
    if (gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser))) {
      folder = current;
      g_free(current);
    }
    return !folder.empty() || Clock::now() > until;
  });
  return folder;
}

// Clicks the page's folder button and waits until the page has dealt with the answer.
std::string choose_on_page(WebKitWebView* shared_view) {
  // Waits for up to 5 s for the box text to change or an error box to appear, then returns both as
  // JSON. A pick of the folder already shown changes nothing, so the wait then runs its full 5 s.
  return run_in_page(shared_view, R"(
      const box = document.querySelector('.folder-path');
      const before = box.textContent;
      document.querySelector('.btn-folder').click();
      for (let i = 0; i < 250 && box.textContent === before && !document.querySelector('.error-box'); i++)
        await new Promise((r) => setTimeout(r, 20));
      return JSON.stringify({folder: box.textContent,
                             error: document.querySelector('.error-box')?.textContent ?? null});)");
}

TEST_F(Window, AFolderWhoseNameIsNotUtf8CanBeChosenAndShowsWithAReplacementCharacter) {
  // A lone 0xE9 byte is not valid UTF-8. The expected text carries the UTF-8 bytes of U+FFFD in
  // its place.
  const std::string raw = (*shared_home / "caf\xe9").string();
  const std::string text = (*shared_home / "caf\xef\xbf\xbd").string();
  fs::create_directories(raw);
  // The answer captures raw by reference, so the data-folder answer is put back before the test
  // returns.
  shared_answer = [&](const shell::PickRequest& request) -> shell::PickAnswer {
    shared_picks.push_back(request);
    return std::vector<std::string>{raw};
  };
  EXPECT_EQ(choose_on_page(shared_view),
            shell::Json({{"folder", text}, {"error", nullptr}}).dump());
  const shell::Json status{{"ok", {{"folder", text}, {"running", false}, {"lan_ip", nullptr}}}};
  EXPECT_EQ(invoke(shared_view, "get_status", shell::Json::object()), status.dump());
  // Only a text the picker gave stands for another path; any other names itself.
  EXPECT_EQ(
      invoke(shared_view, "set_folder", {{"path", (*shared_home / "other\xef\xbf\xbd").string()}}),
      R"({"err":"所选路径不是有效目录"})");
  // The replaced text the picker produced maps back to the raw path and is accepted.
  EXPECT_EQ(invoke(shared_view, "set_folder", {{"path", text}}), R"({"ok":null})");

  // The next pick opens in the folder chosen before.
  shared_picks.clear();
  choose_on_page(shared_view);
  ASSERT_EQ(shared_picks.size(), 1u);
  // The next request's default path is the raw bytes, not the text shown on the page.
  EXPECT_EQ(shared_picks[0].default_path, raw);
  answer_picks_with_the_data_folder();
}

TEST_F(Window, TheRealFolderChooserOpensInTheFolderChosenBeforeAndAnswersNullWhenCancelled) {
  const fs::path before = *shared_home / "chosen before";
  fs::create_directories(before);
  shared_answer = [&](const shell::PickRequest&) -> shell::PickAnswer {
    return std::vector<std::string>{before.string()};
  };
  // Sets the chosen folder through the test picker first. Clearing shared_answer afterwards makes
  // the real GTK chooser appear.
  choose_on_page(shared_view);
  shared_answer = nullptr;
  const std::string body =
      "return await window.webkit.messageHandlers.fennimo.postMessage(JSON.stringify("
      "{cmd: 'plugin:dialog|open', args: {options: {directory: true, title: '选择备份文件夹'}}}));";
  // Started without waiting, because the reply comes only after the dialog is answered.
  // wait_for_toplevel keeps the loop running in the meantime.
  const auto pending = start_in_page(shared_view, body);
  GtkWidget* chooser = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "选择备份文件夹");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), shared_runtime->window("main"));
  // The real chooser opens at the folder chosen before.
  EXPECT_EQ(current_folder(chooser), before.string());
  // A typed name that names no folder is not made into one.
  EXPECT_FALSE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(chooser)));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // Cancelling answers null.
  EXPECT_EQ(finish_in_page(pending, body), R"({"ok":null})");

  // Once that folder is gone, the chooser opens at home.
  fs::remove(before);
  const auto again = start_in_page(shared_view, body);
  chooser = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  // With the earlier folder removed, the chooser falls back to the home directory.
  EXPECT_EQ(current_folder(chooser), g_get_home_dir());
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(finish_in_page(again, body), R"({"ok":null})");
  answer_picks_with_the_data_folder();
}

GtkWidget* find_descendant(GtkWidget* widget, GType type) {
  // Searches depth-first. The widget itself counts if it matches, the first match in child order
  // wins, and the result is null when nothing matches.
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
    found = find_descendant(GTK_WIDGET(c->data), type);
  g_list_free(children);
  return found;
}

TEST_F(Window, AFolderTypedIntoTheRealChooserThatDoesNotExistIsNotCreated) {
  // Clearing shared_answer makes both picks in this test go to the real chooser.
  shared_answer = nullptr;
  const fs::path typed = *shared_home / "typed" / "not there";
  fs::create_directories(typed.parent_path());
  const std::string body =
      "return await window.webkit.messageHandlers.fennimo.postMessage(JSON.stringify("
      "{cmd: 'plugin:dialog|open', args: {options: {directory: true, title: '选择备份文件夹'}}}));";
  const auto pending = start_in_page(shared_view, body);
  GtkWidget* chooser = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  GtkWidget* widget = find_descendant(chooser, GTK_TYPE_FILE_CHOOSER_WIDGET);
  ASSERT_NE(widget, nullptr);
  // What typing the path into the location bar does, then a press of the Open button.
  g_signal_emit_by_name(widget, "location-popup", typed.c_str());
  // Gives the location entry 300 ms to take the path before Open is pressed.
  pump_for(300ms);
  gtk_button_clicked(
      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
  pump_for(1s);
  EXPECT_FALSE(fs::exists(typed));
  // The chooser may stay open on the name; the user then cancels.
  if (!pending->done) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  const std::string answer = finish_in_page(pending, body);
  EXPECT_FALSE(fs::exists(typed)) << answer;
  EXPECT_TRUE(fs::exists(typed.parent_path()));
  // Whatever the chooser answered, the page cannot choose it.
  if (answer != R"({"ok":null})") {
    EXPECT_EQ(invoke(shared_view, "set_folder", {{"path", shell::Json::parse(answer)["ok"]}}),
              R"({"err":"所选路径不是有效目录"})");
  }

  // An empty folder that was there before is chosen as it is, and kept.
  const fs::path kept = *shared_home / "typed" / "empty before";
  fs::create_directories(kept);
  const auto second = start_in_page(shared_view, body);
  chooser = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  g_signal_emit_by_name(find_descendant(chooser, GTK_TYPE_FILE_CHOOSER_WIDGET), "location-popup",
                        kept.c_str());
  pump_for(300ms);
  gtk_button_clicked(
      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
  // The pre-existing empty folder comes back as the answer and still exists afterwards.
  EXPECT_EQ(finish_in_page(second, body), shell::Json({{"ok", kept.string()}}).dump());
  EXPECT_TRUE(fs::is_directory(kept));
  answer_picks_with_the_data_folder();
}

TEST_F(Window, AlertAndConfirmAreDesktopMessageBoxes) {
  const auto alerted = start_in_page(shared_view, "alert('提示'); return 'closed';");
  GtkWidget* box = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(box, nullptr);
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  EXPECT_STREQ(text, "提示");
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The alert's script returns only after its box is answered.
  EXPECT_EQ(finish_in_page(alerted, "alert"), "closed");

  // One pass per button: OK makes confirm return "true", and Cancel makes it return "false".
  for (const auto& [response, answer] :
       {std::pair{GTK_RESPONSE_OK, "true"}, std::pair{GTK_RESPONSE_CANCEL, "false"}}) {
    const auto confirmed = start_in_page(shared_view, "return String(confirm('继续?'));");
    box = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(box, nullptr);
    gtk_dialog_response(GTK_DIALOG(box), response);
    EXPECT_EQ(finish_in_page(confirmed, "confirm"), answer);
  }
}

TEST_F(Window, LinksToANewWindowGoToTheDesktopHandler) {
  shared_launched.clear();
  // Both links target a new window. Only the https one should reach open_uri, and the file link is
  // dropped.
  run_in_page(shared_view, R"(
      const a = document.createElement('a');
      a.href = 'https://example.com/help'; a.target = '_blank'; a.textContent = 'x';
      document.body.appendChild(a); a.click(); a.remove();
      const b = document.createElement('a');
      b.href = 'file:///etc/hosts'; b.target = '_blank';
      document.body.appendChild(b); b.click(); b.remove();
      return '';)");
  pump_until([] { return !shared_launched.empty(); });
  // Gives the file link's click time to reach open_uri too, had it been let through.
  pump_for(200ms);
  EXPECT_EQ(shared_launched, std::vector<std::string>{"https://example.com/help"});
  EXPECT_STREQ(webkit_web_view_get_uri(shared_view), "fennimo://localhost/index.html");
  // A file URL is also refused when it is requested directly through the opener command.
  EXPECT_EQ(invoke(shared_view, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            R"({"err":"Not allowed to open url file:///etc/passwd"})");
}

// The page as it was loaded, still mounted: nothing that tried to replace it got through.
void expect_own_page_shown(WebKitWebView* shared_view) {
  EXPECT_STREQ(webkit_web_view_get_uri(shared_view), "fennimo://localhost/index.html");
  // Optional chaining makes a missing .brand-name show as "Fennimo|undefined" instead of throwing.
  EXPECT_EQ(run_in_page(shared_view,
                        "return document.title + '|' + "
                        "document.querySelector('.brand-name')?.textContent"),
            "Fennimo|Fennimo");
}

// The debug records of navigations the window refused, in order.
std::vector<std::string> refused(const testing::LogCapture& logs) {
  // Only debug records on the shell target that arrive while logs exists.
  return logs.messages(log::Level::debug, log::target::shell);
}

TEST_F(Window, AFolderOrAPageDroppedOntoTheWindowLeavesThePageInPlace) {
  const fs::path folder = *shared_home / "dropped folder";
  fs::create_directories(folder);
  testing::write_file(folder / "photo.jpg", "jpeg");
  const fs::path html = *shared_home / "dropped.html";
  testing::write_file(html, "<!doctype html><title>dropped</title><p>another page</p>");

  for (const fs::path& dropped : {folder, html}) {
    SCOPED_TRACE(dropped.string());
    testing::LogCapture logs;
    // The drop carries a file URI, so the refusal message names that URI.
    gchar* uri = g_filename_to_uri(dropped.c_str(), nullptr, nullptr);
    const std::string dropped_uri = uri;
    g_free(uri);
    // The web view does not turn every drop into a load (a drop that lands before it has
    // answered the drag's last move is taken as a leave), so the user drops again.
    for (int attempt = 0; attempt < 8 && refused(logs).empty(); ++attempt) {
      // Each attempt allows 1.5 s for a refusal to be logged. The loop stops at the first refusal
      // or after 8 attempts.
      ASSERT_TRUE(testing::drag_uri_onto(GTK_WIDGET(shared_view), dropped_uri));
      const auto until = Clock::now() + 1500ms;
      pump_until([&] { return !refused(logs).empty() || Clock::now() > until; });
      expect_own_page_shown(shared_view);
    }
    pump_for(300ms);  // a load that got through would show by now
    expect_own_page_shown(shared_view);
    // Exactly one refusal, because retries stop once a refusal is logged.
    EXPECT_EQ(refused(logs),
              std::vector<std::string>{"refused to leave the page for " + dropped_uri});
  }
}

TEST_F(Window, LinksAndScriptsCannotLoadAnotherAddressIntoTheWindow) {
  // Each entry holds a label, the script to run, and the URI the refusal should name. Submitting a
  // form with no fields adds "?" to its action.
  const std::vector<std::tuple<std::string, std::string, std::string>> attempts{
      {"a script", "location.href = 'about:blank'", "about:blank"},
      {"a replaced location", "location.replace('fennimo://elsewhere/index.html')",
       "fennimo://elsewhere/index.html"},
      {"a link", R"(const a = document.createElement('a');
                    a.href = 'fennimo://localhost.example/page'; document.body.appendChild(a);
                    a.click(); a.remove())",
       "fennimo://localhost.example/page"},
      {"a form", R"(const f = document.createElement('form');
                    f.action = 'about:blank'; document.body.appendChild(f); f.submit();
                    f.remove())",
       "about:blank?"},
  };
  for (const auto& [what, script, uri] : attempts) {
    SCOPED_TRACE(what);
    testing::LogCapture logs;
    run_in_page(shared_view, script + "; return ''");
    // Every attempt must log a refusal before the budget ends. The extra 200 ms would show a load
    // that got through anyway.
    ASSERT_TRUE(pump_until([&] { return !refused(logs).empty(); }));
    pump_for(200ms);
    expect_own_page_shown(shared_view);
    EXPECT_EQ(refused(logs), std::vector<std::string>{"refused to leave the page for " + uri});
  }
  // Network and local file addresses the web view does not even ask about; they stay out too.
  // Loopback only: a load that got through would reach nothing but this machine.
  for (const char* uri : {"http://127.0.0.1:9/script", "file:///etc/hosts"}) {
    run_in_page(shared_view, fmt::format("location.href = '{}'; return ''", uri));
    pump_for(300ms);
    expect_own_page_shown(shared_view);
  }

  // Its own address may still be loaded again.
  testing::LogCapture logs;
  // A reload of the page's own address must go through without any refusal, and the page must
  // mount again.
  webkit_web_view_reload(shared_view);
  ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(shared_view); }));
  ASSERT_EQ(run_in_page(shared_view, R"(
      for (let i = 0; i < 500 && !document.querySelector('.brand-name'); i++)
        await new Promise((r) => setTimeout(r, 20));
      return 'mounted';)"),
            "mounted");
  expect_own_page_shown(shared_view);
  EXPECT_EQ(refused(logs), std::vector<std::string>{});
}

TEST_F(Window, LogRecordsReachThePageAndTheFile) {
  // Hooks the page's event entry point so that every event delivered to it is recorded.
  run_in_page(shared_view, R"(
      window.__events = [];
      window.__FENNIMO_EVENT__ = (name, payload) => window.__events.push({name, payload});
      return '';)");
  log::info(log::target::lib, "收到启动备份服务请求");
  std::string events;
  // The native record reaches the page asynchronously, so the page is polled on each turn until a
  // matching event shows up.
  pump_until([&] {
    events = run_in_page(shared_view,
                         "return JSON.stringify(window.__events.filter((e) => "
                         "e.payload.message.endsWith('收到启动备份服务请求')))");
    return events != "[]";
  });
  const auto parsed = shell::Json::parse(events);
  ASSERT_EQ(parsed.size(), 1u) << events;
  EXPECT_EQ(parsed[0]["name"], "log://log");
  EXPECT_EQ(parsed[0]["payload"].size(), 2u);
  EXPECT_EQ(parsed[0]["payload"]["level"], 3);
  const std::string line = parsed[0]["payload"]["message"];
  // The line is bracketed date, time, level and target, followed by the message.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[fennimo_lib\] 收到启动备份服务请求)")))
      << line;

  // A record posted by the page is written to the file under ERROR, with its location after
  // "webview:" as the target.
  EXPECT_EQ(
      invoke(shared_view, "plugin:log|log",
             {{"level", 5}, {"message", "启动服务失败: x"}, {"location", "startService@a.js:1:2"}}),
      R"({"ok":null})");
  const std::string file = testing::read_file(log_file_path());
  // The native record's file line is the same text the page received, ending in a newline.
  EXPECT_NE(file.find(line + "\n"), std::string::npos);
  EXPECT_NE(file.find("][ERROR][webview:startService@a.js:1:2] 启动服务失败: x\n"),
            std::string::npos);
}

TEST_F(Window, ALaterLaunchHandsOverAndShowsTheWindow) {
  GtkWindow* window = shared_runtime->window("main");
  // Hidden first, so that showing it again can only come from the later launch.
  gtk_widget_hide(GTK_WIDGET(window));
  pump_for(100ms);
  ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

  std::string program = FENNIMO_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Polls with WNOHANG so the main loop keeps running and can answer the second launch. If the
  // budget runs out, the launch is killed and reaped.
  const bool ended = pump_until([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the later launch did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The later launch exits 0, and this process shows its existing window again instead of building
  // a new one.
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }));
  EXPECT_EQ(shared_runtime->window("main"), window);
}

TEST_F(Window, SnapshotIsSavedForPeopleToLookAt) {
  pump_for(500ms);  // fonts and images settle
  // Taken at the window's 1200x820 size. More than 10,000 bytes is the test's minimum for the PNG
  // to count as drawn content.
  const auto size = testing::save_snapshot(shared_view, FENNIMO_SNAPSHOT);
  EXPECT_EQ(size.width, 1200);
  EXPECT_EQ(size.height, 820);
  ASSERT_TRUE(fs::exists(FENNIMO_SNAPSHOT));
  EXPECT_GT(fs::file_size(FENNIMO_SNAPSHOT), 10'000u);
}

}  // namespace
}  // namespace fennimo::app
