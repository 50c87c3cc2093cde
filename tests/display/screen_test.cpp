// The one screen end to end: the real window, page and commands under a private Xvfb, the
// service started from the page's own buttons and fed by a real upload over loopback.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_context.hpp"
#include "app/app_main.hpp"
#include "app/commands.hpp"
#include "app/embedded_assets.hpp"
#include "display/chooser_answer.hpp"
#include "display/window_harness.hpp"
#include "shell/dialog.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::app {
namespace {

namespace fs = std::filesystem;
using platform::AddressLister;
using platform::InterfaceAddress;
using platform::IpAddress;
using platform::Ipv4Address;
using namespace std::chrono_literals;
using shell::Json;
using testing::Clock;
using testing::invoke;
using testing::pump_for;
using testing::pump_until;
using testing::run_in_page;
using testing::test_deadline;

constexpr const char* lan_ip = "192.168.1.20";

// Where people find the snapshots: beside the window test's own, in the build folder.
fs::path snapshot_path(std::string_view name) {
  return fs::path(FENNIMO_SNAPSHOT).parent_path() / name;
}

// A machine whose one adapter has the private address the phone is to use.
AddressLister one_private_adapter() {
  return {
      [] {
        return Result<std::vector<InterfaceAddress>>(
            std::vector<InterfaceAddress>{{"eth0", Ipv4Address{{192, 168, 1, 20}}}});
      },
      [] { return Result<std::optional<IpAddress>>(std::nullopt); },
  };
}

// The page's texts, classes and states as one JSON object, read from the DOM.
constexpr const char* read_screen = R"(
  // Colours are read once the state's transitions have run (the pulsing dot runs forever).
  await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition)
                        .map((a) => a.finished.catch(() => null)));
  const q = (s) => document.querySelector(s);
  const text = (s) => (q(s) ? q(s).textContent : null);
  const classes = (s) => (q(s) ? [...q(s).classList] : null);
  const colour = (s, p) => (q(s) ? getComputedStyle(q(s))[p] : null);
  return JSON.stringify({
    root: q('#app > main.app-body') !== null,
    areas: [...q('main').children].map((e) => e.className),
    cards: [...q('.left-panel').children].map((e) => e.className),
    brandName: text('.brand-name'),
    brandVersion: text('.brand-version'),
    brandIcon: [q('.brand-icon').getAttribute('src'), q('.brand-icon').alt],
    labels: [...document.querySelectorAll('.section-label')].map((e) => e.textContent),
    folderButton: text('.btn-folder'),
    folderButtonDisabled: q('.btn-folder').disabled,
    folder: text('.folder-path'),
    folderClasses: classes('.folder-path'),
    dot: classes('.status-dot'),
    title: text('.status-title'),
    titleClasses: classes('.status-title'),
    subtitle: text('.status-subtitle'),
    address: text('.status-subtitle code'),
    rates: [...document.querySelectorAll('.speed-item')].map(
        (e) => [e.className, e.querySelector('.speed-value').textContent]),
    tips: [...document.querySelectorAll('.tips-group .tip')].map(
        (e) => [e.querySelector('.tip-icon').textContent, e.lastElementChild.textContent]),
    error: text('.error-box'),
    start: text('.btn-start'),
    startDisabled: q('.btn-start').disabled,
    startClasses: classes('.btn-start'),
    emptyIcon: text('.empty-icon'),
    emptyTitle: text('.empty-title'),
    emptyDesc: q('.empty-desc') ? q('.empty-desc').innerHTML : null,
    qrImage: q('.qr-img-wrap img:not(.qr-logo)') ? q('.qr-img-wrap img:not(.qr-logo)').alt : null,
    qrLogo: q('.qr-logo') ? [q('.qr-logo').getAttribute('src'), q('.qr-logo').alt] : null,
    qrLabel: text('.qr-label'),
    addrText: text('.addr-text'),
    colours: {
      page: colour(':root', 'backgroundColor'),
      card: colour('.card', 'backgroundColor'),
      folderButton: colour('.btn-folder', 'backgroundColor'),
      start: colour('.btn-start', 'backgroundColor'),
      dot: colour('.status-dot', 'backgroundColor'),
      title: colour('.status-title', 'color'),
      tip: colour('.tip', 'color'),
      upload: colour('.speed-item.upload', 'color'),
      download: colour('.speed-item.download', 'color'),
      addrBar: colour('.addr-bar', 'backgroundColor'),
    },
  });)";

// Where the areas lie, whether the page could scroll, and every element that reaches past the
// viewport (the page hides overflow, so such an element would be cut off, not scrollable).
constexpr const char* read_layout = R"(
  const box = (s) => {
    const e = document.querySelector(s);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  };
  const root = document.scrollingElement;
  const cut = [...document.querySelectorAll('main, main *')].filter((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 ||
                           r.bottom > innerHeight + 0.5);
  }).map((e) => e.tagName.toLowerCase() + '.' + [...e.classList].join('.'));
  return JSON.stringify({
    viewport: [innerWidth, innerHeight],
    scroll: [root.scrollWidth, root.scrollHeight],
    client: [root.clientWidth, root.clientHeight],
    cut,
    left: box('.left-panel'),
    right: box('.right-panel'),
    statusCard: box('.status-card'),
    empty: box('.empty-state'),
    qrPanel: box('.qr-panel'),
    qrImage: box('.qr-img-wrap img:not(.qr-logo)'),
    qrLogo: box('.qr-logo'),
  });)";

Json screen(WebKitWebView* view) {
  return Json::parse(run_in_page(view, read_screen));
}
Json layout(WebKitWebView* view) {
  return Json::parse(run_in_page(view, read_layout));
}

// Centre of a [left, top, width, height] box.
double centre_x(const Json& box) {
  return box[0].get<double>() + box[2].get<double>() / 2;
}
double centre_y(const Json& box) {
  return box[1].get<double>() + box[3].get<double>() / 2;
}

// Nothing scrolls and nothing is cut off at the window's present size.
void expect_fits(const Json& at, int width, int height) {
  SCOPED_TRACE(at.dump());
  EXPECT_EQ(at["viewport"], Json::array({width, height}));
  EXPECT_LE(at["scroll"][0], at["client"][0]);
  EXPECT_LE(at["scroll"][1], at["client"][1]);
  EXPECT_EQ(at["cut"], Json::array());
  // Left column fixed at 380 beside the right area, 24 of padding and gap, at most 1200 wide;
  // short windows take 16 off the top and bottom so the column still fits.
  const int body_left = width > 1200 ? (width - 1200) / 2 : 0;
  const int pad = height < 720 ? 16 : 24;
  EXPECT_EQ(at["left"], Json::array({body_left + 24, pad, 380, height - 2 * pad}));
  EXPECT_EQ(at["right"],
            Json::array({body_left + 428, pad, std::min(width, 1200) - 452, height - 2 * pad}));
  // The status card fills the column to its foot.
  EXPECT_EQ(at["statusCard"][1].get<int>() + at["statusCard"][3].get<int>(), height - pad);
  // Whatever the right area shows sits at its centre.
  const Json& shown = at["empty"].is_null() ? at["qrPanel"] : at["empty"];
  ASSERT_FALSE(shown.is_null());
  EXPECT_NEAR(centre_x(shown), centre_x(at["right"]), 1);
  EXPECT_NEAR(centre_y(shown), centre_y(at["right"]), 1);
}

// The first poll of a start shows "0 KB/s" on both arrows: what `rates` holds then.
Json rates_at_rest() {
  return Json::array({Json::array({"speed-item upload", "0 KB/s"}),
                      Json::array({"speed-item download", "0 KB/s"})});
}

// The rate text for `bytes` received within one two-second poll.
std::string rate_for(std::uintmax_t bytes) {
  return fmt::format("{:.1f} KB/s", static_cast<double>(bytes) / 2 / 1024);
}

class Screen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_deadline = Clock::now() + 30s;
    shared_skip_reason =
        testing::window_skip_reason("Screen", testing::window_suite_of_process("Screen"));
    if (testing::window_suite_of_process("Screen") != "Screen") return;
    ASSERT_TRUE(testing::start_shared_display()) << "cannot start Xvfb";
    shared_home = new testing::TempDir;
    for (const char* folder : {"data", "run", "backup"})
      fs::create_directories(*shared_home / folder);
    fs::permissions(*shared_home / "run", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (*shared_home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*shared_home / "run").c_str(), 1);
    shared_backup = (*shared_home / "backup").string();
    shared_answer = [](const shell::PickRequest& request) -> shell::PickAnswer {
      shared_picks.push_back(request);
      return std::vector<std::string>{shared_backup};
    };

    shared_port = testing::free_loopback_port();
    Environment environment{one_private_adapter(), fmt::format("127.0.0.1:{}", shared_port), {}};
    environment.pick = testing::picker_answered_by(shared_answer);
    auto context = build_app_context(embedded_files());
    ASSERT_TRUE(context) << context.error().message;
    shared_state = std::make_shared<ServiceState>();
    auto started = shell::Runtime::start(build_application(shared_state, std::move(environment)),
                                         std::move(*context));
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_NE(*started, nullptr);
    shared_runtime = started->release();
    shared_view = shared_runtime->web_view("main");
    ASSERT_NE(shared_view, nullptr);
    ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(shared_view); }));
    // Mounted, the brand icon decoded and the web fonts settled, so snapshots show the screen.
    ASSERT_EQ(run_in_page(shared_view, R"(
        for (let i = 0; i < 500 && !document.querySelector('.brand-name'); i++)
          await new Promise((r) => setTimeout(r, 20));
        const icon = document.querySelector('.brand-icon');
        if (icon && !icon.complete) await new Promise((r) => icon.addEventListener('load', r));
        await document.fonts.ready;
        return String(!!document.querySelector('.brand-name'));)"),
              "true");
  }

  static void TearDownTestSuite() {
    delete shared_runtime;
    shared_runtime = nullptr;
    testing::keep_process_when_session_bus_closes();
    delete shared_home;
    shared_home = nullptr;
  }

  void SetUp() override {
    if (shared_runtime == nullptr) GTEST_SKIP() << shared_skip_reason;
    test_deadline = Clock::now() + 60s;
  }

  void TearDown() override {
    if (shared_runtime != nullptr) resize(1200, 820);
  }

  // Resizes the window and waits until the page has been laid out at the new size.
  static void resize(int width, int height) {
    gtk_window_resize(shared_runtime->window("main"), width, height);
    const std::string wanted = fmt::format("{}x{}", width, height);
    std::string seen;
    pump_until([&] {
      seen = run_in_page(shared_view, "return innerWidth + 'x' + innerHeight");
      return seen == wanted;
    });
    EXPECT_EQ(seen, wanted);
    pump_for(200ms);
  }

  static void snapshot(std::string_view name, int width, int height) {
    const fs::path path = snapshot_path(name);
    const auto size = testing::save_snapshot(shared_view, path);
    EXPECT_EQ(size.width, width) << path;
    EXPECT_EQ(size.height, height) << path;
  }

  // Waits until the page's script `condition` holds; its last value otherwise.
  static bool page_reaches(const std::string& condition, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    bool held = false;
    pump_until([&] {
      held = run_in_page(shared_view, "return String(!!(" + condition + "))") == "true";
      return held || Clock::now() > until;
    });
    return held;
  }

  static inline testing::TempDir* shared_home = nullptr;
  static inline std::string shared_skip_reason;
  static inline std::string shared_backup;
  static inline std::uint16_t shared_port = 0;
  static inline std::shared_ptr<ServiceState> shared_state;
  static inline shell::Runtime* shared_runtime = nullptr;
  static inline WebKitWebView* shared_view = nullptr;
  static inline std::vector<shell::PickRequest> shared_picks;
  // How the window's chooser is answered; empty, the desktop's chooser asks.
  static inline testing::PickAnswerer shared_answer;
};

TEST_F(Screen, StoppedShowsItsTextsAndFitsAtBothSizes) {
  const Json shown = screen(shared_view);
  SCOPED_TRACE(shown.dump());
  EXPECT_TRUE(shown["root"]);
  EXPECT_EQ(shown["areas"], Json::array({"left-panel", "right-panel"}));
  EXPECT_EQ(shown["cards"], Json::array({"card brand-card", "card", "card status-card"}));
  EXPECT_EQ(shown["brandName"], "Fennimo");
  EXPECT_EQ(shown["brandVersion"], "v0.4.5 · 局域网照片备份");
  EXPECT_EQ(shown["brandIcon"], Json::array({"/icon.png", "Logo"}));
  EXPECT_EQ(shown["labels"], Json::array({"备份目录", "服务状态"}));
  EXPECT_EQ(shown["folderButton"], " 选择文件夹 ");
  EXPECT_EQ(shown["folderButtonDisabled"], false);
  EXPECT_EQ(shown["folder"], "尚未选择文件夹");
  EXPECT_EQ(shown["folderClasses"], Json::array({"folder-path"}));
  EXPECT_EQ(shown["dot"], Json::array({"status-dot", "off"}));
  EXPECT_EQ(shown["title"], "未启动");
  EXPECT_EQ(shown["titleClasses"], Json::array({"status-title", "off"}));
  EXPECT_EQ(shown["subtitle"], "选择文件夹后启动服务");
  EXPECT_TRUE(shown["address"].is_null());
  EXPECT_EQ(shown["rates"], Json::array());
  EXPECT_EQ(shown["tips"],
            Json::array({Json::array({"!", "电脑与手机需在同一路由器下"}),
                         Json::array({"!", "Windows 需在防火墙放行 5100 端口或关闭防火墙"})}));
  EXPECT_TRUE(shown["error"].is_null());
  EXPECT_EQ(shown["start"], "启动备份服务");
  EXPECT_EQ(shown["startDisabled"], false);
  EXPECT_EQ(shown["startClasses"], Json::array({"btn-start"}));
  EXPECT_EQ(shown["emptyIcon"], "📱");
  EXPECT_EQ(shown["emptyTitle"], "等待启动");
  EXPECT_EQ(shown["emptyDesc"], "选择备份目录并启动服务后<br>二维码将在此显示，手机扫码即可连接");
  EXPECT_TRUE(shown["qrImage"].is_null());
  EXPECT_TRUE(shown["qrLabel"].is_null());
  const Json& colours = shown["colours"];
  EXPECT_EQ(colours["page"], "rgb(245, 245, 247)");
  EXPECT_EQ(colours["card"], "rgb(255, 255, 255)");
  EXPECT_EQ(colours["folderButton"], "rgb(0, 113, 227)");
  EXPECT_EQ(colours["start"], "rgb(0, 113, 227)");
  EXPECT_EQ(colours["dot"], "rgb(255, 59, 48)");
  EXPECT_EQ(colours["title"], "rgb(110, 110, 115)");
  EXPECT_EQ(colours["tip"], "rgb(255, 59, 48)");

  expect_fits(layout(shared_view), 1200, 820);
  snapshot("screen-stopped.png", 1200, 820);
  resize(800, 600);
  expect_fits(layout(shared_view), 800, 600);
  snapshot("screen-stopped-800x600.png", 800, 600);
}

TEST_F(Screen, StartedFromItsButtonsShowsTheCodeToScanAndTheRateOfAnUpload) {
  shared_picks.clear();
  ASSERT_EQ(run_in_page(shared_view, "document.querySelector('.btn-folder').click(); return ''"),
            "");
  ASSERT_TRUE(page_reaches("document.querySelector('.folder-path.set')", 5s));
  EXPECT_EQ(screen(shared_view)["folder"], shared_backup);
  ASSERT_EQ(shared_picks.size(), 1u);
  EXPECT_TRUE(shared_picks[0].directory);
  EXPECT_FALSE(shared_picks[0].multiple);
  EXPECT_EQ(shared_picks[0].title, "选择备份文件夹");

  ASSERT_EQ(run_in_page(shared_view, "document.querySelector('.btn-start').click(); return ''"),
            "");
  ASSERT_TRUE(page_reaches(R"(
      document.querySelector('.qr-img-wrap img:not(.qr-logo)')?.complete &&
      document.querySelector('.qr-logo')?.complete &&
      document.querySelector('.speed-item.download .speed-value')?.textContent === '0 KB/s')",
                           10s))
      << screen(shared_view).dump();
  const Json status{{"ok", {{"folder", shared_backup}, {"running", true}, {"lan_ip", lan_ip}}}};
  EXPECT_EQ(invoke(shared_view, "get_status", Json::object()), status.dump());

  const Json shown = screen(shared_view);
  {
    SCOPED_TRACE(shown.dump());
    EXPECT_EQ(shown["folder"], shared_backup);
    EXPECT_EQ(shown["folderClasses"], Json::array({"folder-path", "set"}));
    EXPECT_EQ(shown["dot"], Json::array({"status-dot", "on"}));
    EXPECT_EQ(shown["title"], "服务运行中");
    EXPECT_EQ(shown["titleClasses"], Json::array({"status-title", "on"}));
    EXPECT_EQ(shown["address"], "http://192.168.1.20:5100");
    EXPECT_EQ(shown["rates"], rates_at_rest());
    EXPECT_EQ(shown["tips"].size(), 2u);
    EXPECT_TRUE(shown["error"].is_null());
    EXPECT_EQ(shown["start"], "服务运行中");
    EXPECT_EQ(shown["startDisabled"], true);
    EXPECT_EQ(shown["startClasses"], Json::array({"btn-start", "running"}));
    EXPECT_TRUE(shown["emptyTitle"].is_null());
    EXPECT_EQ(shown["qrImage"], "二维码");
    EXPECT_EQ(shown["qrLogo"], Json::array({"/icon.png", "Logo"}));
    EXPECT_EQ(shown["qrLabel"], "📱 打开手机 App 扫描二维码连接");
    EXPECT_EQ(shown["addrText"], "http://192.168.1.20:5100");
    const Json& colours = shown["colours"];
    EXPECT_EQ(colours["start"], "rgb(52, 199, 89)");
    EXPECT_EQ(colours["dot"], "rgb(52, 199, 89)");
    EXPECT_EQ(colours["title"], "rgb(52, 199, 89)");
    EXPECT_EQ(colours["upload"], "rgb(0, 113, 227)");
    EXPECT_EQ(colours["download"], "rgb(52, 199, 89)");
    EXPECT_EQ(colours["addrBar"], "rgb(240, 250, 243)");
  }

  const Json at = layout(shared_view);
  expect_fits(at, 1200, 820);
  // The code at 300 by 300 with the logo over its centre.
  EXPECT_EQ(at["qrImage"][2], 300);
  EXPECT_EQ(at["qrImage"][3], 300);
  EXPECT_EQ(at["qrLogo"][2], 56);
  EXPECT_NEAR(centre_x(at["qrLogo"]), centre_x(at["qrImage"]), 1);
  EXPECT_NEAR(centre_y(at["qrLogo"]), centre_y(at["qrImage"]), 1);

  // What a phone reads from the screen.
  snapshot("screen-running.png", 1200, 820);
  const auto scanned =
      testing::run_command({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable",
                            snapshot_path("screen-running.png").string()});
  EXPECT_EQ(scanned.exit_code, 0);
  const Json payload{{"IP", lan_ip}, {"path", shared_backup}};
  EXPECT_EQ(scanned.output, payload.dump() + "\n");

  // A phone uploads a photo and its thumbnail; the down arrow shows what the PC received.
  // The server counts a body as it arrives, so a poll can fall inside an upload on a busy
  // machine and split its bytes over several rates: the page records every rate it shows.
  const std::string down = ".speed-item.download .speed-value";
  ASSERT_EQ(run_in_page(shared_view, fmt::format(R"(
      const value = document.querySelector('{}');
      window.shownDownRates = [];
      new MutationObserver(() => shownDownRates.push(value.textContent))
          .observe(value, {{characterData: true, childList: true, subtree: true}});
      return '')",
                                                 down)),
            "");
  testing::TempDir phone;
  const std::uintmax_t photo_size = std::uintmax_t{300} * 1024,
                       thumb_size = std::uintmax_t{20} * 1024;
  testing::write_file(phone / "photo.jpg", std::string(photo_size, '\xd8'));
  testing::write_file(phone / "thumb.jpg", std::string(thumb_size, '\xe0'));
  for (const auto& [type, file] : {std::pair{"1", "photo.jpg"}, std::pair{"2", "thumb.jpg"}}) {
    const auto reply = testing::run_curl(
        {"-sS", "--max-time", "10", "-F", fmt::format("type={}", type), "-F", "mediaType=1", "-F",
         "Id=set-0001", "-F", "originType=1", "-F", "fileDate=1700000000", "-F",
         fmt::format("file=@{};filename=IMG_0001.JPG", (phone / file).string()),
         fmt::format("http://127.0.0.1:{}/upload", shared_port)});
    EXPECT_EQ(reply.exit_code, 0);
    EXPECT_EQ(reply.output,
              R"({"code":1,"filename":"IMG_0001.JPG","message":"File uploaded successfully"})");
  }
  EXPECT_EQ(invoke(shared_view, "get_network_stats", Json::object()),
            fmt::format(R"({{"ok":{{"bytes_uploaded":{},"bytes_downloaded":0}}}})",
                        photo_size + thumb_size));

  // Every byte received shows in the rates: they add up to the bytes over the poll period, each
  // off by at most its rounding, and one poll below 1 KB/s may show 0.
  const std::string shown_kib = R"(
      shownDownRates.map(text => parseFloat(text) * (text.endsWith('MB/s') ? 1024 : 1))
                    .reduce((sum, rate) => sum + rate, 0))";
  const std::string rates_cover_upload =
      fmt::format("Math.abs({} - {}) <= 0.05 * shownDownRates.length + 1", shown_kib,
                  static_cast<double>(photo_size + thumb_size) / 2 / 1024);
  ASSERT_TRUE(page_reaches(rates_cover_upload, 30s))
      << "the down arrow showed "
      << run_in_page(shared_view, "return JSON.stringify(shownDownRates)");
  const std::string shown_rates = run_in_page(shared_view, "return JSON.stringify(shownDownRates)");
  // Both parts within one poll period when the machine keeps up: one rate for all of it.
  if (Json::parse(shown_rates).size() == 1) {
    EXPECT_EQ(Json::parse(shown_rates)[0], rate_for(photo_size + thumb_size));
  }
  EXPECT_EQ(screen(shared_view)["rates"][0][1], "0 KB/s");  // nothing was downloaded
  // A rate, not a total: once nothing arrives it falls back.
  EXPECT_TRUE(
      page_reaches(fmt::format("document.querySelector('{}').textContent === '0 KB/s'", down), 30s))
      << screen(shared_view).dump();

  resize(800, 600);
  expect_fits(layout(shared_view), 800, 600);
  snapshot("screen-running-800x600.png", 800, 600);
}

// A folder under `base` whose path is `length` characters long, built from `unit` (one
// character, ASCII or not) in components short enough for any file system.
std::string long_folder(const fs::path& base, std::size_t length, std::string_view unit) {
  std::string path = base.string();
  const auto characters = [](std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  while (characters(path) < length) {
    path += '/';
    for (int i = 0; i < 60 && characters(path) < length; ++i) path += unit;
  }
  fs::create_directories(path);
  return path;
}

// Where the start button is, what the folder box holds and whether the screen fits.
constexpr const char* read_folder_box = R"(
  const box = document.querySelector('.folder-path');
  const start = document.querySelector('.btn-start').getBoundingClientRect();
  return JSON.stringify({
    text: box.textContent, title: box.getAttribute('title'),
    start: [start.top, start.bottom], height: innerHeight,
    cardBottom: document.querySelector('.status-card').getBoundingClientRect().bottom,
    error: document.querySelector('.error-box')?.textContent ?? null,
  });)";

TEST_F(Screen, LongFolderPathsKeepTheStartButtonInReachAtTheSmallestSize) {
  const fs::path base = *shared_home / "paths";
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::size_t length : {40u, 160u, 260u})
    for (const std::string_view unit : {"a", "照"})
      cases.emplace_back(fmt::format("{} x {}", length, unit),
                         long_folder(base / unit, length, unit));

  std::string picked;
  shared_answer = [&](const shell::PickRequest&) -> shell::PickAnswer {
    return std::vector<std::string>{picked};
  };
  const auto choose = [&](const std::string& path, const std::string& expected_error) {
    picked = path;
    run_in_page(shared_view, "document.querySelector('.btn-folder').click(); return ''");
    EXPECT_TRUE(
        page_reaches(fmt::format("document.querySelector('.error-box')?.textContent === {} && "
                                 "document.querySelector('.folder-path').textContent !== ''",
                                 expected_error.empty() ? std::string("undefined")
                                                        : Json(expected_error).dump()),
                     5s));
  };
  const auto check = [&](const std::string& path, bool with_error) {
    const Json at = Json::parse(run_in_page(shared_view, read_folder_box));
    SCOPED_TRACE(at.dump());
    EXPECT_EQ(at["text"], path);
    EXPECT_EQ(at["title"], path);
    EXPECT_EQ(at["error"].is_null(), !with_error);
    EXPECT_GE(at["start"][0].get<double>(), 0);
    // Inside its card, not merely inside the window.
    EXPECT_LE(at["start"][1].get<double>(), at["cardBottom"].get<double>());
    EXPECT_LE(at["cardBottom"].get<double>(), at["height"].get<double>());
    expect_fits(layout(shared_view), 800, 600);
  };

  resize(800, 600);
  for (const bool running : {false, true}) {
    if (running) {
      ASSERT_EQ(run_in_page(shared_view, "document.querySelector('.btn-start').click(); return ''"),
                "");
      ASSERT_TRUE(
          page_reaches("document.querySelector('.qr-img-wrap img:not(.qr-logo)')?.complete", 10s));
    }
    for (const auto& [name, path] : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", name, running ? "running" : "stopped"));
      choose(path, "");
      check(path, false);
      // A choice the back end refuses shows the error box and keeps the folder.
      choose((fs::path(path) / "missing").string(), "所选路径不是有效目录");
      check(path, true);
    }
  }

  // The longest path while running, for people to look at: at the smallest and the usual size.
  choose((fs::path(cases.back().second) / "missing").string(), "所选路径不是有效目录");
  snapshot("screen-long-path-error-800x600.png", 800, 600);
  choose(cases.back().second, "");
  snapshot("screen-long-path-800x600.png", 800, 600);
  resize(1200, 820);
  expect_fits(layout(shared_view), 1200, 820);
  snapshot("screen-long-path-1200x820.png", 1200, 820);
}

TEST_F(Screen, RateValuesKeepTheirWidthAsTheyGrow) {
  ASSERT_EQ(run_in_page(shared_view, "document.querySelector('.btn-folder').click(); return ''"),
            "");
  ASSERT_TRUE(page_reaches("document.querySelector('.folder-path.set')", 5s));
  ASSERT_EQ(run_in_page(shared_view, "document.querySelector('.btn-start').click(); return ''"),
            "");
  ASSERT_TRUE(
      page_reaches("document.querySelector('.speed-value')?.textContent === '0 KB/s'", 10s));
  // Both texts set and measured in one turn of the page, before a poll can write its own.
  const Json widths = Json::parse(run_in_page(shared_view, R"(
      const items = [...document.querySelectorAll('.speed-item')];
      const measure = (text) => {
        for (const item of items) item.querySelector('.speed-value').textContent = text;
        return items.map((item) => {
          const r = item.getBoundingClientRect();
          return [r.left, r.width];
        });
      };
      return JSON.stringify(['0 KB/s', '1024.0 KB/s', '4.0 MB/s'].map(measure));)"));
  SCOPED_TRACE(widths.dump());
  EXPECT_EQ(widths[0], widths[1]);
  EXPECT_EQ(widths[0], widths[2]);
}

}  // namespace
}  // namespace fennimo::app
