// The real window under a private Xvfb: the program's own plugins, context and embedded page,
// driven by script evaluated in the page.

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "app/app_context.hpp"
#include "app/app_main.hpp"
#include "app/embedded_assets.hpp"
#include "app/log_service.hpp"
#include "display/window_harness.hpp"
#include "shell/dialog.hpp"
#include "shell/opener.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fennimo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::finish_in_page;
using testing::invoke;
using testing::pump_for;
using testing::pump_until;
using testing::run_in_page;
using testing::start_in_page;
using testing::test_deadline;
using testing::wait_for_toplevel;
using testing::Clock;

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_deadline = Clock::now() + 60s;
    skip_reason_ = testing::window_skip_reason(
        "Window", testing::window_suite_of_process("Window"));
    if (testing::window_suite_of_process("Window") != "Window") return;
    ASSERT_TRUE(testing::start_shared_display()) << "cannot start Xvfb";
    home_ = new testing::TempDir;
    fs::create_directories(*home_ / "data");
    fs::create_directories(*home_ / "run");
    fs::permissions(*home_ / "run", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*home_ / "run").c_str(), 1);

    answer_picks_with_the_data_folder();
    shell::set_uri_launcher([](const std::string& uri) -> Status {
      launched_.push_back(uri);
      return {};
    });

    auto context = build_app_context(embedded_files());
    ASSERT_TRUE(context) << context.error().message;
    auto started = shell::Runtime::start(build_application(std::make_shared<ServiceState>()),
                                         std::move(*context));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_NE(*started, nullptr);
    runtime_ = started->release();
    view_ = runtime_->web_view("main");
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(view_); }));
    ASSERT_EQ(run_in_page(view_, R"(
        for (let i = 0; i < 500 && !document.querySelector('.brand-name'); i++)
          await new Promise((r) => setTimeout(r, 20));
        return String(!!document.querySelector('.brand-name'));)"),
              "true");
  }

  static void answer_picks_with_the_data_folder() {
    shell::set_pick_override([](const shell::PickRequest& request) -> shell::PickAnswer {
      picks_.push_back(request);
      return std::vector<std::string>{(*home_ / "data").string()};
    });
  }

  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
    testing::keep_process_when_session_bus_closes();
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    if (runtime_ == nullptr) GTEST_SKIP() << skip_reason_;
    test_deadline = Clock::now() + 60s;
  }

  static inline testing::TempDir* home_ = nullptr;
  static inline std::string skip_reason_;
  static inline shell::Runtime* runtime_ = nullptr;
  static inline WebKitWebView* view_ = nullptr;
  static inline std::vector<shell::PickRequest> picks_;
  static inline std::vector<std::string> launched_;
};

TEST_F(Window, OpensTitledCentredAtItsSizeWithTheIcon) {
  GtkWindow* window = runtime_->window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Fennimo");
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  EXPECT_EQ(width, 1200);
  EXPECT_EQ(height, 820);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  EXPECT_EQ(x, (1600 - 1200) / 2);
  EXPECT_EQ(y, (1000 - 820) / 2);
  GdkPixbuf* icon = gtk_window_get_icon(window);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_EQ(runtime_->window("other"), nullptr);
}

TEST_F(Window, CannotBeMadeSmallerThanItsMinimum) {
  GtkWindow* window = runtime_->window("main");
  gtk_window_resize(window, 300, 200);
  int width = 0, height = 0;
  pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width != 1200;
  });
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  gtk_window_resize(window, 1200, 820);
  pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1200;
  });
}

TEST_F(Window, ShowsThePageFromTheEmbeddedAssets) {
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "fennimo://localhost/index.html");
  EXPECT_EQ(run_in_page(view_, "return document.title"), "Fennimo");
  EXPECT_EQ(run_in_page(view_, "return document.documentElement.lang"), "zh-CN");
  EXPECT_EQ(run_in_page(view_, "return document.querySelector('.brand-name').textContent"),
            "Fennimo");
  // The stylesheet applied and the icon decoded: both came through the scheme.
  EXPECT_EQ(run_in_page(view_, "return getComputedStyle(document.querySelector('.left-panel')).width"),
            "380px");
  EXPECT_EQ(run_in_page(view_, R"(
      const img = document.querySelector('.brand-icon');
      if (!img.complete) await new Promise((r) => img.addEventListener('load', r, {once: true}));
      return String(img.naturalWidth);)"),
            "1024");
  const std::string script = run_in_page(
      view_, "return document.querySelector('script[type=module]').getAttribute('src')");
  const auto assets = embedded_files().assets;
  EXPECT_TRUE(shell::find_asset(assets, script)) << script;
  EXPECT_EQ(run_in_page(view_, "return String((await fetch('/missing.js').catch(() => null)) === null)"),
            "true");
}

TEST_F(Window, BridgeRoundTripBeforeAnyCommand) {
  EXPECT_EQ(invoke(view_, "get_status", shell::Json::object()),
            R"({"ok":{"folder":null,"running":false,"lan_ip":null}})");
  EXPECT_EQ(invoke(view_, "get_network_stats", shell::Json::object()),
            R"({"ok":{"bytes_uploaded":0,"bytes_downloaded":0}})");
}

TEST_F(Window, ChoosingAFolderOnThePageSetsIt) {
  picks_.clear();
  const std::string folder = (*home_ / "data").string();
  const std::string shown = run_in_page(view_, R"(
      document.querySelector('.btn-folder').click();
      for (let i = 0; i < 250 && !document.querySelector('.folder-path.set'); i++)
        await new Promise((r) => setTimeout(r, 20));
      return document.querySelector('.folder-path').textContent.trim();)");
  EXPECT_EQ(shown, folder);
  ASSERT_EQ(picks_.size(), 1u);
  EXPECT_TRUE(picks_[0].directory);
  EXPECT_EQ(picks_[0].title, "选择备份文件夹");
  const shell::Json status{{"ok", {{"folder", folder}, {"running", false}, {"lan_ip", nullptr}}}};
  EXPECT_EQ(invoke(view_, "get_status", shell::Json::object()), status.dump());
}

TEST_F(Window, PluginCommandsPassOrAreRefusedByTheTable) {
  EXPECT_EQ(invoke(view_, "plugin:app|version", shell::Json::object()), R"({"ok":"0.4.5"})");
  EXPECT_EQ(invoke(view_, "plugin:app|identifier", shell::Json::object()),
            R"({"ok":"com.fennimo.desktop"})");
  EXPECT_EQ(invoke(view_, "plugin:window|set_title", {{"value", "x"}}),
            R"({"err":"Command plugin:window|set_title not allowed by ACL"})");
  EXPECT_EQ(invoke(view_, "plugin:opener|open_path", {{"path", "/"}}),
            R"({"err":"Command plugin:opener|open_path not allowed by ACL"})");
  EXPECT_EQ(invoke(view_, "no_such_command", shell::Json::object()),
            R"({"err":"Command no_such_command not found"})");
  EXPECT_EQ(invoke(view_, "plugin:dialog|open", shell::Json::object()),
            R"({"err":"invalid args `options` for command `open`: command open missing required key options"})");

  picks_.clear();
  const shell::Json options{{"directory", true}, {"multiple", false}, {"title", "选择备份文件夹"}};
  const shell::Json expected{{"ok", (*home_ / "data").string()}};
  EXPECT_EQ(invoke(view_, "plugin:dialog|open", {{"options", options}}), expected.dump());
  ASSERT_EQ(picks_.size(), 1u);
  EXPECT_TRUE(picks_[0].directory);
  EXPECT_FALSE(picks_[0].multiple);
  EXPECT_EQ(picks_[0].title, "选择备份文件夹");
}

TEST_F(Window, TheRealFolderChooserAnswersNullWhenCancelled) {
  shell::set_pick_override({});
  const std::string body =
      "return await window.webkit.messageHandlers.fennimo.postMessage(JSON.stringify("
      "{cmd: 'plugin:dialog|open', args: {options: {directory: true, title: '选择备份文件夹'}}}));";
  const auto pending = start_in_page(view_, body);
  GtkWidget* chooser = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(chooser, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "选择备份文件夹");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), runtime_->window("main"));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(finish_in_page(pending, body), R"({"ok":null})");
  answer_picks_with_the_data_folder();
}

TEST_F(Window, AlertAndConfirmAreDesktopMessageBoxes) {
  const auto alerted = start_in_page(view_, "alert('提示'); return 'closed';");
  GtkWidget* box = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(box, nullptr);
  gchar* text = nullptr;
  g_object_get(box, "text", &text, nullptr);
  EXPECT_STREQ(text, "提示");
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  EXPECT_EQ(finish_in_page(alerted, "alert"), "closed");

  for (const auto& [response, answer] :
       {std::pair{GTK_RESPONSE_OK, "true"}, std::pair{GTK_RESPONSE_CANCEL, "false"}}) {
    const auto confirmed = start_in_page(view_, "return String(confirm('继续?'));");
    box = wait_for_toplevel(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_NE(box, nullptr);
    gtk_dialog_response(GTK_DIALOG(box), response);
    EXPECT_EQ(finish_in_page(confirmed, "confirm"), answer);
  }
}

TEST_F(Window, LinksToANewWindowGoToTheDesktopHandler) {
  launched_.clear();
  run_in_page(view_, R"(
      const a = document.createElement('a');
      a.href = 'https://example.com/help'; a.target = '_blank'; a.textContent = 'x';
      document.body.appendChild(a); a.click(); a.remove();
      const b = document.createElement('a');
      b.href = 'file:///etc/hosts'; b.target = '_blank';
      document.body.appendChild(b); b.click(); b.remove();
      return '';)");
  pump_until([] { return !launched_.empty(); });
  pump_for(200ms);
  EXPECT_EQ(launched_, std::vector<std::string>{"https://example.com/help"});
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "fennimo://localhost/index.html");
  EXPECT_EQ(invoke(view_, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            R"({"err":"Not allowed to open url file:///etc/passwd"})");
}

TEST_F(Window, LogRecordsReachThePageAndTheFile) {
  run_in_page(view_, R"(
      window.__events = [];
      window.__FENNIMO_EVENT__ = (name, payload) => window.__events.push({name, payload});
      return '';)");
  log::info(log::target::lib, "收到启动备份服务请求");
  std::string events;
  pump_until([&] {
    events = run_in_page(view_, "return JSON.stringify(window.__events.filter((e) => "
                                "e.payload.message.endsWith('收到启动备份服务请求')))");
    return events != "[]";
  });
  const auto parsed = shell::Json::parse(events);
  ASSERT_EQ(parsed.size(), 1u) << events;
  EXPECT_EQ(parsed[0]["name"], "log://log");
  EXPECT_EQ(parsed[0]["payload"].size(), 2u);
  EXPECT_EQ(parsed[0]["payload"]["level"], 3);
  const std::string line = parsed[0]["payload"]["message"];
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[fennimo_lib\] 收到启动备份服务请求)")))
      << line;

  EXPECT_EQ(invoke(view_, "plugin:log|log",
                   {{"level", 5}, {"message", "启动服务失败: x"}, {"location", "startService@a.js:1:2"}}),
            R"({"ok":null})");
  const std::string file = testing::read_file(log_file_path());
  EXPECT_NE(file.find(line + "\n"), std::string::npos);
  EXPECT_NE(file.find("][ERROR][webview:startService@a.js:1:2] 启动服务失败: x\n"), std::string::npos);
}

TEST_F(Window, ALaterLaunchHandsOverAndShowsTheWindow) {
  GtkWindow* window = runtime_->window("main");
  gtk_widget_hide(GTK_WIDGET(window));
  pump_for(100ms);
  ASSERT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));

  std::string program = FENNIMO_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  const bool ended = pump_until([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the later launch did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_visible(GTK_WIDGET(window)); }));
  EXPECT_EQ(runtime_->window("main"), window);
}

TEST_F(Window, SnapshotIsSavedForPeopleToLookAt) {
  pump_for(500ms);  // fonts and images settle
  const auto size = testing::save_snapshot(view_, FENNIMO_SNAPSHOT);
  EXPECT_EQ(size.width, 1200);
  EXPECT_EQ(size.height, 820);
  ASSERT_TRUE(fs::exists(FENNIMO_SNAPSHOT));
  EXPECT_GT(fs::file_size(FENNIMO_SNAPSHOT), 10'000u);
}

}  // namespace
}  // namespace fennimo::app
