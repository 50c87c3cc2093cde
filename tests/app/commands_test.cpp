/*
 * Drives invoke_handler through a fixture that owns a ServiceState, a temporary directory, a log
 * capture and an Environment with a fake address lister and a loopback listen address on a freshly
 * freed port. The tests call set_folder, start_service, get_status and get_network_stats in the
 * orders a page would use. They check the answers, the status JSON and the records logged under
 * the lib target. They also check what was created in the chosen folder, whether the port accepts
 * connections and whether a keep-awake handle is held. State persists across calls only through
 * the fixture's ServiceState, so each test's earlier commands shape its later answers.
 */
#include "app/commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/status.hpp"
#include "base/utf8.hpp"
#include "private_bus.hpp"
#include "store/folder_tree.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::app {
namespace {

namespace fs = std::filesystem;
using platform::AddressLister;
using platform::InterfaceAddress;
using platform::IpAddress;
using platform::Ipv4Address;
using Json = nlohmann::ordered_json;
using log::Level;

// A listening socket on 127.0.0.1 with a port of the system's choice.
struct Listener {
  // Opened in the field initializer so the constructor can bind it; if socket fails, fd is -1,
  // every later call fails and port stays 0.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;

  Listener() {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    // sin_port is left at 0 so the system picks a port, which getsockname then reads back; a
    // failure at any step leaves port at 0, which callers check with ASSERT_NE.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) == 0)
      port = ntohs(in.sin_port);
  }
  ~Listener() { close(); }
  // Sets fd to -1 after closing, so an explicit close followed by the destructor closes the
  // descriptor only once.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::uint16_t free_port() {
  // The temporary listener is closed when this expression ends, so the returned port is free at
  // that moment but nothing reserves it afterwards.
  return Listener().port;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A successful connect means something is listening on the loopback port; the probe socket is
  // closed either way.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  ::close(fd);
  return connected;
}

AddressLister machine_with(const std::vector<InterfaceAddress>& list) {
  // The first function hands back the given interface list on every call; the second always yields
  // an empty optional address.
  return {[list] { return Result<std::vector<InterfaceAddress>>(list); },
          [] { return Result<std::optional<IpAddress>>(std::optional<IpAddress>{}); }};
}

// Loopback plus one 192.168 address, which a successful start reports as lan_ip; public_only
// offers only a public address, so a start with it is refused.
const AddressLister on_the_network =
    machine_with({{"lo", Ipv4Address{{127, 0, 0, 1}}}, {"wlan0", Ipv4Address{{192, 168, 1, 20}}}});
const AddressLister public_only = machine_with({{"eth0", Ipv4Address{{203, 0, 113, 5}}}});

// Level and message of one captured record, with equality and printing so gtest can compare whole
// vectors and show the mismatches.
struct Entry {
  Level level;
  std::string message;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << log::level_name(e.level) << " " << e.message;
  }
};

class Commands : public ::testing::Test {
 protected:
  ServiceState state;
  testing::TempDir dir;
  testing::LogCapture logs;
  // The listen address embeds a port that free_port has just released; port() recovers it by
  // parsing the text after the last colon.
  Environment environment{on_the_network, "127.0.0.1:" + std::to_string(free_port()), {}};

  // call yields none when the handler does not recognise the command; run turns that into a test
  // failure and returns a not-ok answer with a null value.
  std::optional<shell::Answer> call(std::string_view command, const Json& args = Json::object()) {
    return invoke_handler(state, command, args, environment);
  }
  shell::Answer run(std::string_view command, const Json& args = Json::object()) {
    auto outcome = call(command, args);
    if (!outcome) ADD_FAILURE() << command << " was not handled";
    return outcome.value_or(shell::Answer{false, nullptr});
  }
  std::string status() { return run("get_status").value.dump(); }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(
        std::stoi(environment.listen_address.substr(environment.listen_address.rfind(':') + 1)));
  }
  fs::path folder(std::string_view name) {
    fs::path path = dir / name;
    fs::create_directories(path);
    return path;
  }
  shell::Answer choose(const fs::path& path) {
    return run("set_folder", {{"path", path.string()}});
  }
  // The records of the application's own target, in order.
  std::vector<Entry> lib_records() const {
    std::vector<Entry> entries;
    for (const auto& r : logs.records())
      if (r.target == log::target::lib) entries.push_back({r.level, r.message});
    return entries;
  }
  bool holds_keep_awake() const {
    // keep_awake is guarded by its own mutex, so the test takes the lock before asking whether a
    // handle is stored.
    std::lock_guard guard(state.keep_awake.lock);
    return state.keep_awake.value.has_value();
  }
};

Json status_json(const std::optional<std::string>& folder, bool running,
                 const std::optional<std::string>& lan_ip) {
  // Builds the expected JSON through the same serializer as the handler, so whole-value
  // comparisons also pin the key order.
  return serialize_service_status(ServiceStatus{folder, running, lan_ip});
}

TEST(StatusJson, KeysInOrderAndAbsentTextsAsNull) {
  // ordered_json keeps insertion order when dumping, so this text fixes the order folder, running,
  // lan_ip, and absent texts must appear as null.
  EXPECT_EQ(status_json(std::nullopt, false, std::nullopt).dump(),
            R"({"folder":null,"running":false,"lan_ip":null})");
  EXPECT_EQ(status_json(R"(C:\照片 "1")", true, "10.0.0.5").dump(),
            R"({"folder":"C:\\照片 \"1\"","running":true,"lan_ip":"10.0.0.5"})");
  // The largest 64-bit unsigned value must be written as an exact integer.
  EXPECT_EQ(serialize_network_stats({18446744073709551615ull, 7}).dump(),
            R"({"bytes_uploaded":18446744073709551615,"bytes_downloaded":7})");
}

// The cases follow maximal-subpart replacement: a truncated but valid prefix becomes one U+FFFD,
// while each byte that cannot continue a sequence, as after ED A0 or C0, gets its own.
TEST(LossyUtf8, ReplacesEachIllFormedPartOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/照片", "/home/照片"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE7\x85", "\xEF\xBF\xBD"},  // cut-off sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x93\xB7!", "\xF0\x9F\x93\xB7!"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out);
}

TEST_F(Commands, RightAfterLaunch) {
  // With no folder chosen, the start is refused with a text answer, logging an info record for the
  // request and then a warn record.
  EXPECT_EQ(status(), R"({"folder":null,"running":false,"lan_ip":null})");
  EXPECT_EQ(run("get_network_stats").value.dump(), R"({"bytes_uploaded":0,"bytes_downloaded":0})");
  const auto start = run("start_service");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.value, "未选择备份文件夹，不能启动备份服务！");
  EXPECT_EQ(lib_records(), (std::vector<Entry>{{Level::info, "收到启动备份服务请求"},
                                               {Level::warn, "启动失败：未选择备份文件夹"}}));
}

TEST_F(Commands, OnlyTheFourNamesAreHandled) {
  // Names are matched exactly, so case, trailing space, empty and plugin-style names go unhandled,
  // and an unhandled call logs nothing.
  for (const char* name : {"get_Status", "start_service ", "", "plugin:dialog|open", "stop"})
    EXPECT_FALSE(call(name)) << name;
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(Commands, CountersAreReadAsTheyStand) {
  // The counters are reached through pointers in ServiceState, and the stats command reports
  // whatever they hold when it is called.
  state.bytes_uploaded->store(1234);
  state.bytes_downloaded->store(56);
  EXPECT_EQ(run("get_network_stats").value.dump(),
            R"({"bytes_uploaded":1234,"bytes_downloaded":56})");
}

TEST_F(Commands, SetFolderRefusesWhatIsNotADirectory) {
  testing::write_file(dir / "a-file", "x");
  // A plain file, a missing path and the empty string are refused with the same text, the folder
  // stays unset, and set_folder logs nothing.
  for (const auto& path : {(dir / "a-file").string(), (dir / "missing").string(), std::string()}) {
    SCOPED_TRACE(path);
    const auto outcome = run("set_folder", {{"path", path}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, "所选路径不是有效目录");
    EXPECT_EQ(status(), R"({"folder":null,"running":false,"lan_ip":null})");
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(Commands, SetFolderKeepsTheTextExactlyAsSent) {
  // The trailing "/./" must survive: the stored and reported folder is the sent text, not a
  // normalised path.
  const std::string sent = folder("照片").string() + "/./";
  const auto outcome = run("set_folder", {{"path", sent}});
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value, nullptr);
  EXPECT_EQ(run("get_status").value, status_json(sent, false, std::nullopt));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(Commands, FolderTextShowsUndecodableBytesAsReplacementCharacters) {
  const auto odd = folder(
      "a\xFF"
      "b");
  ASSERT_TRUE(choose(odd).ok);
  // The raw 0xFF byte in the directory name comes back in the status as U+FFFD, through the lossy
  // conversion.
  EXPECT_EQ(run("get_status").value["folder"], (dir / "a\xEF\xBF\xBD"
                                                      "b")
                                                   .string());
}

TEST_F(Commands, APickedFolderThatIsNotUtf8IsChosenByTheTextThePageHolds) {
  const auto raw = folder("caf\xE9");
  const std::string text = (dir / "caf\xEF\xBF\xBD").string();
  // picked_path maps the lossy text the page holds back to the raw path; set_folder asks it before
  // treating the text as a path, and none means no mapping.
  environment.picked_path = [&](std::string_view sent) -> std::optional<std::string> {
    if (sent == text) return raw.string();
    return std::nullopt;
  };
  // The page's text names no folder by itself.
  ASSERT_FALSE(fs::exists(text));
  ASSERT_TRUE(run("set_folder", {{"path", text}}).ok);
  // The state stores the raw bytes, while the status still reports the lossy text the page sent.
  EXPECT_EQ(read(state.folder), raw);
  EXPECT_EQ(run("get_status").value["folder"], text);
  // Texts the picker did not give still name themselves.
  const auto plain = folder("plain");
  ASSERT_TRUE(choose(plain).ok);
  EXPECT_EQ(read(state.folder), plain);
  // The picker knows only its one text, so any other lossy text is taken literally as a path and
  // refused.
  EXPECT_EQ(run("set_folder", {{"path", (dir / "x\xEF\xBF\xBD").string()}}).value,
            "所选路径不是有效目录");
}

TEST_F(Commands, SetFolderArgumentErrorsLeaveTheStateAlone) {
  // Every malformed shape, from a missing or misnamed key to a non-string value or a non-object
  // argument, yields a text naming `path`; two exact texts then pin the wording.
  const Json bad_args[] = {Json::object(),    Json{{"folder", "/tmp"}},
                           Json{{"path", 5}}, Json{{"path", nullptr}},
                           Json::array(),     Json()};
  for (const auto& args : bad_args) {
    SCOPED_TRACE(args.dump());
    const auto outcome = run("set_folder", args);
    EXPECT_FALSE(outcome.ok);
    ASSERT_TRUE(outcome.value.is_string());
    EXPECT_NE(outcome.value.get<std::string>().find("`path`"), std::string::npos);
  }
  EXPECT_EQ(run("set_folder", Json::object()).value,
            "invalid argument `path` of command `set_folder`: missing required key");
  EXPECT_EQ(run("set_folder", {{"path", 5}}).value,
            "invalid argument `path` of command `set_folder`: expected a string");
  EXPECT_EQ(status(), R"({"folder":null,"running":false,"lan_ip":null})");
}

TEST_F(Commands, StartWithoutAPrivateAddressChangesNothingAndALaterStartSucceeds) {
  testing::NoSystemBus no_bus;
  const auto backup = folder("backup");
  ASSERT_TRUE(choose(backup).ok);
  environment.addresses = public_only;
  // A refused start must leave everything as it was: the status is not running, origin is not
  // created and nothing listens on the port.
  const auto refused = run("start_service");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "请确定电脑已经连网？");
  EXPECT_EQ(lib_records(),
            (std::vector<Entry>{{Level::info, "收到启动备份服务请求"},
                                {Level::error, "启动失败：局域网 IP 检测失败（电脑可能未联网）"}}));
  EXPECT_EQ(run("get_status").value, status_json(backup.string(), false, std::nullopt));
  EXPECT_FALSE(fs::exists(backup / "origin"));
  EXPECT_FALSE(accepts_connections(port()));

  // With a private address available again, the same state starts normally, so the refusal left
  // nothing behind that blocks it.
  environment.addresses = on_the_network;
  const auto started = run("start_service");
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.value, status_json(backup.string(), true, "192.168.1.20"));
}

TEST_F(Commands, FailedStoragePreparationIsReportedAndChangesNothing) {
  testing::NoSystemBus no_bus;
  const auto backup = folder("backup");
  // A file named origin blocks preparation, so the start fails with an OS error in parentheses.
  testing::write_file(backup / "origin", "a file where a folder belongs");
  ASSERT_TRUE(choose(backup).ok);
  const auto outcome = run("start_service");
  EXPECT_FALSE(outcome.ok);
  const auto text = outcome.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("初始化存储失败: ")) << text;
  EXPECT_TRUE(text.ends_with(")")) << text;
  EXPECT_NE(text.find(" (os error "), std::string::npos) << text;
  const auto records = lib_records();
  ASSERT_EQ(records.size(), 2u);
  // The error record repeats the answer's text behind a prefix, and no port is bound and no
  // keep-awake is held.
  EXPECT_EQ(records[1], (Entry{Level::error, "启动失败：" + text}));
  EXPECT_EQ(run("get_status").value, status_json(backup.string(), false, std::nullopt));
  EXPECT_FALSE(accepts_connections(port()));
  EXPECT_FALSE(holds_keep_awake());
}

TEST_F(Commands, SuccessfulStartServesAndASecondStartOnlyAnswersTheStatus) {
  testing::NoSystemBus no_bus;
  const auto backup = folder("backup");
  ASSERT_TRUE(choose(backup).ok);
  const auto started = run("start_service");
  ASSERT_TRUE(started.ok) << started.value;
  const auto expected = status_json(backup.string(), true, "192.168.1.20");
  EXPECT_EQ(started.value, expected);
  EXPECT_EQ(run("get_status").value, expected);
  // The running server answers /ping over HTTP on the listen port, and preparation created three
  // folders plus a database holding both tables.
  EXPECT_EQ(testing::HttpConnection(port()).request("GET", "/ping").body,
            R"({"code":1,"message":"Successfully"})");
  EXPECT_EQ(logs.count("HTTP 服务启动在 " + environment.listen_address), 1u);
  for (const auto* name : {"origin", "compressed", "staging", "uploads.db"})
    EXPECT_TRUE(fs::exists(backup / name)) << name;
  EXPECT_EQ(
      testing::query(store::tree::database_path(backup),
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('files','staging')")[0][0],
      "2");

  const auto records = lib_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (Entry{Level::info, "收到启动备份服务请求"}));
  // The record names the LAN address with port 5100, not the port of the listen address.
  EXPECT_EQ(records[1], (Entry{Level::info, "备份服务启动成功: folder=" + backup.string() +
                                                ", ip=192.168.1.20:5100"}));
  // With no system bus, keep-awake fails; the start still succeeds, logs only a warning and stores
  // no handle.
  EXPECT_EQ(records[2].level, Level::warn);
  EXPECT_TRUE(records[2].message.starts_with("启用防休眠失败（不影响服务）: system: "))
      << records[2].message;
  EXPECT_FALSE(holds_keep_awake());

  // The second start must not prepare the folder again.
  fs::remove_all(backup / "origin");
  // Removing origin makes any second preparation visible, so it must still be absent after the
  // repeated start.
  logs.clear();
  const auto again = run("start_service");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.value, expected);
  EXPECT_EQ(lib_records(), (std::vector<Entry>{{Level::info, "收到启动备份服务请求"},
                                               {Level::info, "备份服务已在运行，返回当前状态"}}));
  EXPECT_FALSE(fs::exists(backup / "origin"));
}

TEST_F(Commands, SuccessfulStartHoldsTheKeepAwakeRequest) {
  // With a private bus whose logind grants the request, exactly one call is made, the start logs
  // info instead of a warning and the handle is kept.
  testing::PrivateSystemBus bus(testing::PrivateSystemBus::Logind::grants);
  if (!bus.ready()) GTEST_SKIP() << "no dbus-daemon";
  ASSERT_TRUE(choose(folder("backup")).ok);
  ASSERT_TRUE(run("start_service").ok);
  const auto records = lib_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[1].message.starts_with("备份服务启动成功: "));
  EXPECT_EQ(records[2], (Entry{Level::info, "已启用防休眠"}));
  EXPECT_TRUE(holds_keep_awake());
  EXPECT_EQ(bus.calls().size(), 1u);
  EXPECT_FALSE(bus.all_inhibitors_released());
}

TEST_F(Commands, TakenPortFailsTheStartAndALaterStartSucceeds) {
  testing::NoSystemBus no_bus;
  Listener other_program;
  ASSERT_NE(other_program.port, 0);
  // Another socket already holds the port, so the bind fails with the system's address-in-use
  // text, which is both the answer and the error record.
  environment.listen_address = "127.0.0.1:" + std::to_string(other_program.port);
  const auto backup = folder("backup");
  ASSERT_TRUE(choose(backup).ok);

  const auto refused = run("start_service");
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.value.is_string());
  const auto expected_text = refused.value.get<std::string>();
  EXPECT_TRUE(expected_text.starts_with("无法绑定 " + environment.listen_address +
                                        "（端口可能被占用）: Address already in use"))
      << expected_text;
  EXPECT_EQ(lib_records(), (std::vector<Entry>{{Level::info, "收到启动备份服务请求"},
                                               {Level::error, expected_text}}));
  EXPECT_EQ(run("get_status").value, status_json(backup.string(), false, std::nullopt));
  EXPECT_FALSE(holds_keep_awake());

  // Once the other socket closes, a retry binds the same port and starts normally, so the failed
  // attempt left no stale state.
  other_program.close();
  logs.clear();
  const auto started = run("start_service");
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, status_json(backup.string(), true, "192.168.1.20"));
  EXPECT_TRUE(accepts_connections(other_program.port));
  EXPECT_EQ(lib_records()[1].message,
            "备份服务启动成功: folder=" + backup.string() + ", ip=192.168.1.20:5100");
}

TEST_F(Commands, FolderSwitchedWhileServingIsPreparedFirst) {
  testing::NoSystemBus no_bus;
  const auto first = folder("first");
  const auto second = folder("second");
  ASSERT_TRUE(choose(first).ok);
  ASSERT_TRUE(run("start_service").ok);

  testing::write_file(second / "staging" / "img_left-over.jpg", "x");
  logs.clear();
  // Switching folders while serving prepares the new folder at once: origin appears, leftover
  // staging files are cleared, the tables exist and nothing is logged.
  const auto switched = choose(second);
  EXPECT_TRUE(switched.ok);
  EXPECT_EQ(switched.value, nullptr);
  EXPECT_EQ(run("get_status").value, status_json(second.string(), true, "192.168.1.20"));
  EXPECT_TRUE(fs::is_directory(second / "origin"));
  EXPECT_FALSE(fs::exists(second / "staging" / "img_left-over.jpg"));
  EXPECT_EQ(
      testing::query(store::tree::database_path(second),
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('files','staging')")[0][0],
      "2");
  EXPECT_TRUE(lib_records().empty());

  // A folder that cannot be prepared is refused; the server keeps the one it has.
  const auto broken = folder("broken");
  // A file named compressed blocks preparation, so the switch is refused and both the served
  // folder and the stored folder stay on second.
  testing::write_file(broken / "compressed", "a file where a folder belongs");
  const auto refused = choose(broken);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("初始化存储失败: ")) << refused.value;
  EXPECT_TRUE(lib_records().empty());  // a switch is no start: the refusal is its only report
  EXPECT_EQ(run("get_status").value, status_json(second.string(), true, "192.168.1.20"));
  EXPECT_EQ(read(state.folder), second);
}

TEST_F(Commands, ChoosingTheServedFolderAgainLeavesItsUploadsInFlight) {
  testing::NoSystemBus no_bus;
  const auto backup = folder("backup");
  ASSERT_TRUE(choose(backup).ok);
  ASSERT_TRUE(run("start_service").ok);
  testing::write_file(backup / "staging" / "img_in-flight.jpg", "x");
  // The same folder spelled with a trailing slash counts as the one being served, so its staging
  // area is not cleared.
  ASSERT_TRUE(choose(backup.string() + "/").ok);
  EXPECT_TRUE(fs::exists(backup / "staging" / "img_in-flight.jpg"));
}

// An upload under way in `folder`: a staged part already acknowledged, its staging row, and
// more original files than records, so that a fresh integrity check would rebuild the database.
void begin_upload(const fs::path& folder) {
  testing::write_file(folder / "staging" / "img_in-flight.jpg", "part");
  testing::execute(store::tree::database_path(folder),
                   "INSERT INTO staging (id, origin_type, image_name) "
                   "VALUES ('in-flight', 'image', 'img_in-flight.jpg')");
  for (int i = 0; i < 120; ++i)
    testing::write_file(folder / "origin" / "2024-05" / ("IMG_" + std::to_string(i) + ".jpg"), "x");
}

void expect_upload_untouched(const fs::path& folder) {
  EXPECT_TRUE(fs::exists(folder / "staging" / "img_in-flight.jpg"));
  EXPECT_EQ(testing::query(store::tree::database_path(folder),
                           "SELECT image_name FROM staging WHERE id = 'in-flight'")
                .size(),
            1u);
  // A rebuild would leave a copy named with corrupt_copy_prefix in the folder, so none may be
  // present.
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_FALSE(entry.path().filename().string().starts_with(store::tree::corrupt_copy_prefix))
        << entry.path();
}

TEST_F(Commands, SwitchingBackToTheStartedFolderLeavesItsUploadsInFlight) {
  testing::NoSystemBus no_bus;
  const auto first = folder("first");
  const auto second = folder("second");
  fs::create_directory_symlink(first, dir / "link-to-first");
  ASSERT_TRUE(choose(first).ok);
  ASSERT_TRUE(run("start_service").ok);
  begin_upload(first);

  // Each spelling of the first folder, a symlink included, must be recognised as the started
  // folder, and the state keeps the text exactly as sent.
  for (const auto& back : {first.string(), first.string() + "/", first.string() + "/./",
                           (dir / "link-to-first").string()}) {
    SCOPED_TRACE(back);
    ASSERT_TRUE(choose(second).ok);
    ASSERT_TRUE(choose(back).ok);
    EXPECT_EQ(read(state.folder), back);
    expect_upload_untouched(first);
  }
}

TEST_F(Commands, FolderFirstChosenWhileServingIsPreparedOnlyOnce) {
  testing::NoSystemBus no_bus;
  const auto first = folder("first");
  const auto second = folder("second");
  ASSERT_TRUE(choose(first).ok);
  ASSERT_TRUE(run("start_service").ok);

  testing::write_file(second / "staging" / "img_left-over.jpg", "x");
  // second is prepared once here, while serving; after a round trip through first, choosing it
  // again must not prepare it a second time.
  ASSERT_TRUE(choose(second.string() + "/").ok);
  EXPECT_FALSE(fs::exists(second / "staging" / "img_left-over.jpg"));
  begin_upload(second);

  ASSERT_TRUE(choose(first).ok);
  ASSERT_TRUE(choose(second).ok);
  expect_upload_untouched(second);
}

TEST_F(Commands, FolderChosenBeforeTheStartIsNotPreparedUntilThen) {
  const auto backup = folder("backup");
  ASSERT_TRUE(choose(backup).ok);
  // Without a start, choosing only records the path, and the folder stays empty.
  EXPECT_TRUE(fs::is_empty(backup));
}

}  // namespace
}  // namespace fennimo::app
