// Every internal failure of an upload as a phone meets it: curl or a raw socket against the real
// server over loopback. Each is answered with its code, logs its one record, leaves no temporary
// file, and the server goes on answering. Then the clients that go away at the worst moments:
// right after a header that asks for 100 Continue, and anywhere in a header or a body. A failure
// inside the body is answered at once, also to a client that then holds back the rest of it.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/server_state.hpp"
#include "store/folder_tree.hpp"
#include "store/upload_part.hpp"
#include "support/eventually.hpp"
#include "support/multipart_body.hpp"
#include "support/serve_process.hpp"
#include "support/server_fixture.hpp"
#include "support/small_mount.hpp"
#include "support/sql.hpp"
#include "support/upload_files.hpp"

namespace fennimo::testing {
namespace {

namespace fs = std::filesystem;
namespace tree = store::tree;
using log::Level;
using namespace std::chrono_literals;

const std::string failure_500 = R"({"code":1006,"error":"Database update failed"})";
// Where the image part of set S1 waits in the staging folder.
const std::string staged = store::staged_file_name("S1", "img_IMG_0001.JPG");

struct Answer {
  int status = 0;
  std::string body;
};

// An image part of set S1, sent by curl as a phone sends it. A large one asks for 100 Continue
// first, a small one is sent at once.
Answer curl_upload(std::uint16_t port, const fs::path& file, bool expect_continue) {
  const auto result = run_curl({"-s", "-w", "\n%{http_code}", "-H",
                                expect_continue ? "Expect: 100-continue" : "Expect:", "-F",
                                "type=1", "-F", "mediaType=1", "-F", "Id=S1", "-F", "originType=1",
                                "-F", "file=@" + file.string() + ";filename=IMG_0001.JPG",
                                "http://127.0.0.1:" + std::to_string(port) + "/upload"});
  const auto cut = result.output.rfind('\n');
  if (result.exit_code != 0 || cut == std::string::npos) return {};
  return {std::stoi(result.output.substr(cut + 1)), result.output.substr(0, cut)};
}

// An upload's request line and header that ask for 100 Continue before the body.
std::string expecting_head(std::string_view boundary, std::size_t content_length) {
  std::string head = upload_request_head(boundary, content_length);
  head.insert(head.size() - 2, "Expect: 100-continue\r\n");
  return head;
}

void expect_serving(std::uint16_t port) {
  HttpConnection c(port);
  EXPECT_EQ(c.request("GET", "/ping").body, R"({"code":1,"message":"Successfully"})");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// A part of a phone's upload: small enough to go at once, and large enough to ask for 100 Continue.
struct PhoneFiles {
  TempDir dir;
  fs::path small = dir / "small.jpg";
  fs::path large = dir / "large.jpg";
  PhoneFiles() {
    write_file(small, random_bytes(20'000, 1));
    write_file(large, random_bytes(3 << 20, 2));
  }
};

struct FailureRow {
  std::string name;
  // Puts the failure in place in the served folder; what it returns keeps it there.
  std::function<std::shared_ptr<void>(server::ServerState&, const fs::path& folder,
                                      ReplaceableSyncs& syncs)>
      fault;
  int status;
  std::string body;
  std::string record;  // the one error record of the server
  // Afterwards the part's staged name is taken: by the part, which waits there for the phone's
  // next attempt, or by what stood in its way.
  bool staged_name_taken;
};

// gtest finds the printer by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const FailureRow& row, std::ostream* out) {
  *out << row.name;
}

std::shared_ptr<void> nothing_to_keep() {
  return nullptr;
}

class FailureRows : public ServerTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureRows, AreAnsweredAsTheirRowSaysAndTheServerGoesOn) {
  const FailureRow& row = GetParam();
  const PhoneFiles phone;
  for (const bool expect_continue : {false, true}) {
    SCOPED_TRACE(expect_continue ? "asking for 100 Continue" : "sent at once");
    log_.clear();
    std::error_code ignored;
    fs::remove_all(tree::staging_path(dir_.path()) / staged, ignored);
    const auto keep = row.fault(state_, dir_.path(), syncs_);
    const Answer answer =
        curl_upload(port_, expect_continue ? phone.large : phone.small, expect_continue);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(log_.messages(Level::error, log::target::server),
              std::vector<std::string>{row.record});
    const fs::path folder = server::current_folder(state_);
    if (fs::is_directory(folder)) {
      EXPECT_EQ(temp_files(folder), std::vector<std::string>{});
    }
    const auto staging = names_in(tree::staging_path(folder));
    EXPECT_EQ(std::ranges::count(staging, staged), row.staged_name_taken ? 1 : 0);
    expect_serving(port_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Upload, FailureRows,
    ::testing::Values(
        FailureRow{"TheFoldersParentIsAPlainFile",
                   [](server::ServerState& state, const fs::path& folder, ReplaceableSyncs&) {
                     write_file(folder / "plain", "x");
                     serve_as_is(state, folder / "plain" / "backup");
                     return nothing_to_keep();
                   },
                   500, failure_500, "创建目录失败: Not a directory (os error 20)", false},
        FailureRow{"TheFolderReplacedByAPlainFileWhileServing",
                   [](server::ServerState&, const fs::path& folder, ReplaceableSyncs&) {
                     fs::remove_all(folder);
                     write_file(folder, "x");
                     return nothing_to_keep();
                   },
                   500, failure_500, "创建目录失败: Not a directory (os error 20)", false},
        FailureRow{"TheFlushOfTheTemporaryFileFails",
                   [](server::ServerState&, const fs::path&, ReplaceableSyncs& syncs) {
                     return syncs.replace({[](int) -> Status { return fail(os_error(EIO)); },
                                           platform::system_calls().sync.directory});
                   },
                   500, failure_500, "flush 临时文件失败: Input/output error (os error 5)", false},
        FailureRow{"TheStagingFolderIsAPlainFile",
                   [](server::ServerState&, const fs::path& folder, ReplaceableSyncs&) {
                     fs::remove_all(tree::staging_path(folder));
                     write_file(tree::staging_path(folder), "x");
                     return nothing_to_keep();
                   },
                   500, failure_500, "创建暂存目录失败: Not a directory (os error 20)", false},
        FailureRow{"TheStagedNameIsAFolder",
                   [](server::ServerState&, const fs::path& folder, ReplaceableSyncs&) {
                     write_file(tree::staging_path(folder) / staged / "inside", "x");
                     return nothing_to_keep();
                   },
                   500, failure_500, "移动到暂存失败: Is a directory (os error 21)", true},
        FailureRow{"TheStagingFolderCannotBeSynced",
                   [](server::ServerState&, const fs::path&, ReplaceableSyncs& syncs) {
                     return syncs.replace(
                         {platform::system_calls().sync.file,
                          [](const fs::path&) -> Status { return fail(os_error(EIO)); }});
                   },
                   500, failure_500, "移动到暂存失败: Input/output error (os error 5)", false},
        FailureRow{"TheStagingRecordFails",
                   [](server::ServerState&, const fs::path& folder, ReplaceableSyncs&) {
                     execute(tree::database_path(folder), "DROP TABLE IF EXISTS staging");
                     return nothing_to_keep();
                   },
                   500, failure_500, "暂存/落表失败: id=S1: no such table: staging", true}),
    [](const ::testing::TestParamInfo<FailureRow>& row) { return row.param.name; });

// The server on a tmpfs of its own, which a test makes read-only.
class ReadOnlyDisk : public ServerTest {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_.why_not();
    ServerTest::SetUp();
  }

  // Mounted over the fixture's folder before the server prepares it.
  SmallMount disk_{dir_.path(), "16m"};
  PhoneFiles phone_;
};

TEST_F(ReadOnlyDisk, AFolderWhereNoFileCanBeMadeAnswers1006) {
  ASSERT_TRUE(disk_.remount_read_only()) << std::strerror(errno);
  for (const bool expect_continue : {false, true}) {
    log_.clear();
    const Answer answer =
        curl_upload(port_, expect_continue ? phone_.large : phone_.small, expect_continue);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, failure_500);
    EXPECT_EQ(log_.messages(Level::error, log::target::server),
              std::vector<std::string>{"创建临时文件失败: Read-only file system (os error 30)"});
    expect_serving(port_);
  }
}

TEST_F(ReadOnlyDisk, AReadOnlyDatabaseAnswers1006AndThePartStaysStaged) {
  ASSERT_TRUE(disk_.bind_read_only(tree::database_path(dir_.path()))) << std::strerror(errno);
  const Answer answer = curl_upload(port_, phone_.large, true);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, failure_500);
  EXPECT_EQ(log_.messages(Level::error, log::target::server),
            std::vector<std::string>{"暂存/落表失败: id=S1: attempt to write a readonly database"});
  EXPECT_EQ(temp_files(dir_.path()), std::vector<std::string>{});
  EXPECT_EQ(names_in(tree::staging_path(dir_.path())), std::vector<std::string>{staged});
  expect_serving(port_);
}

// An upload of set Q1's image part: its text fields, the file, and a text field after the file.
struct HeldBackUpload {
  std::string boundary = "he1dB0undary";
  std::string body;          // the whole body, its length as declared
  std::size_t file_at = 0;   // where the file's bytes begin, right after its part's head
  std::size_t file_end = 0;  // where they end; the next part's delimiter follows
};

HeldBackUpload held_back_upload() {
  HeldBackUpload upload;
  for (const auto& [name, value] :
       {std::pair{"type", "1"}, {"mediaType", "1"}, {"Id", "Q1"}, {"originType", "1"}})
    upload.body += form_part(upload.boundary, text_part(name, value));
  upload.body += part_head(upload.boundary, file_part("IMG_0003.JPG", {}));
  upload.file_at = upload.body.size();
  upload.body += random_bytes(20'000, 3) + "\r\n";
  upload.file_end = upload.file_at + 20'000;
  upload.body += form_part(upload.boundary, text_part("note", std::string(10'000, 'n')));
  upload.body += form_end(upload.boundary);
  return upload;
}

// Each way a body reaches the server: read with the header, read by the body reader after
// 100 Continue, and through the chunked decoder. The client sends `sent` of the body, then
// nothing more, and keeps the connection open.
enum class Framing { with_the_header, after_100_continue, chunked };

void send_held_back(HttpConnection& c, const HeldBackUpload& upload, std::string_view sent,
                    Framing framing) {
  switch (framing) {
    case Framing::with_the_header:
      c.send(upload_request_head(upload.boundary, upload.body.size()) + std::string(sent));
      return;
    case Framing::after_100_continue:
      c.send(expecting_head(upload.boundary, upload.body.size()));
      EXPECT_EQ(c.read_response().status, 100);
      c.send(sent);
      return;
    case Framing::chunked:
      c.send(fmt::format(
          "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: multipart/form-data; boundary={}\r\nTransfer-Encoding: chunked\r\n\r\n"
          "{:x}\r\n{}\r\n",
          upload.boundary, sent.size(), sent));
      return;
  }
}

struct InsideBodyRow {
  std::string name;
  bool needs_mount;  // of a tmpfs over the served folder
  // Puts the failure in place; what it returns keeps it there.
  std::function<std::shared_ptr<void>(ReplaceableSyncs& syncs, SmallMount& disk)> fault;
  // The bytes of the body that the client sends: up to where the failure comes, so that the
  // server has read all there is and waits for more when the upload fails.
  std::function<std::size_t(const HeldBackUpload&)> sent;
  std::string record;  // the one error record of the server
};

// gtest finds the printer by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const InsideBodyRow& row, std::ostream* out) {
  *out << row.name;
}

// The server would wait a minute for a client that sends nothing; a reply must not.
class FailuresInsideTheBody : public ServerTest,
                              public ::testing::WithParamInterface<InsideBodyRow> {
 protected:
  FailuresInsideTheBody() { server_options_.inactivity_timeout = 60s; }

  // Mounted over the fixture's folder before the server prepares it, where it can be.
  SmallMount disk_{dir_.path(), "16m"};
};

TEST_P(FailuresInsideTheBody, AreAnsweredAtOnceWhileTheClientHoldsBackTheRest) {
  const InsideBodyRow& row = GetParam();
  if (row.needs_mount && !disk_.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_.why_not();
  const auto keep = row.fault(syncs_, disk_);
  const HeldBackUpload upload = held_back_upload();
  const std::string_view sent = std::string_view(upload.body).substr(0, row.sent(upload));
  for (const auto& [framing, name] : {std::pair{Framing::with_the_header, "with the header"},
                                      {Framing::after_100_continue, "after 100 Continue"},
                                      {Framing::chunked, "chunked"}}) {
    SCOPED_TRACE(name);
    log_.clear();
    HttpConnection c(port_);
    send_held_back(c, upload, sent, framing);
    const auto sent_at = std::chrono::steady_clock::now();
    HttpResponse reply;
    ASSERT_NO_THROW(reply = c.read_response()) << "no reply while the client holds back the rest";
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 10s);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, failure_500);
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(log_.messages(Level::error, log::target::server),
              std::vector<std::string>{row.record});
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(temp_files(dir_.path()), std::vector<std::string>{});
    expect_serving(port_);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Upload, FailuresInsideTheBody,
    ::testing::Values(
        // The file is synced only once the body has ended and it is the one kept, so inside
        // the body it is its writes that can fail.
        InsideBodyRow{"AWriteOfTheTemporaryFileFails", false,
                      [](ReplaceableSyncs& syncs, SmallMount&) {
                        platform::FileCalls files = platform::system_calls().files;
                        files.write = [](int, std::string_view) -> Status {
                          return fail(os_error(EIO));
                        };
                        return syncs.replace(std::move(files));
                      },
                      // The file part ends with the delimiter line after it.
                      [](const HeldBackUpload& upload) {
                        return upload.file_end + ("\r\n--" + upload.boundary + "\r\n").size();
                      },
                      "写入临时文件失败: Input/output error (os error 5)"},
        InsideBodyRow{"NoFileCanBeMadeInTheFolder", true,
                      [](ReplaceableSyncs&, SmallMount& disk) -> std::shared_ptr<void> {
                        EXPECT_TRUE(disk.remount_read_only()) << std::strerror(errno);
                        return nullptr;
                      },
                      // The file is made where its part's head ends.
                      [](const HeldBackUpload& upload) { return upload.file_at; },
                      "创建临时文件失败: Read-only file system (os error 30)"}),
    [](const ::testing::TestParamInfo<InsideBodyRow>& row) { return row.param.name; });

// The release program, as a user meets it: the backup folder goes away while the service runs
// (replaced by a plain file, as a drive that is gone can leave it).
TEST(ServeBinaryFaults, AFolderReplacedByAPlainFileWhileServingAnswers1006AndTheServerGoesOn) {
  TempDir dir;
  const fs::path folder = dir / "backup";
  fs::create_directories(folder);
  ServeProcess server(folder);
  ASSERT_TRUE(server.ready()) << server.output();
  fs::remove_all(folder);
  write_file(folder, "x");

  const PhoneFiles phone;
  for (const bool expect_continue : {false, true}) {
    const Answer answer =
        curl_upload(server.port(), expect_continue ? phone.large : phone.small, expect_continue);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, failure_500);
  }
  // One header that asks for 100 Continue, and a reset before the answer.
  HttpConnection reset(server.port());
  reset.send(expecting_head("XX", 1000));
  reset.reset_now();
  expect_serving(server.port());
  const std::string output = server.output();
  EXPECT_NE(output.find("[ERROR][fennimo_lib::server] 创建目录失败: Not a directory (os error 20)"),
            std::string::npos)
      << output;
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
}

using GoneClients = ServerTest;

// A request of set C1's image part as a phone sends it, the file's bytes between `data_at` and
// `data_end`.
struct PhoneRequest {
  std::string header;
  std::string body;
  std::size_t data_at = 0;
  std::size_t data_end = 0;
};

PhoneRequest phone_request(bool expect_continue, std::size_t file_size) {
  constexpr std::string_view boundary = "g0neB0undary";
  PhoneRequest r;
  for (const auto& [name, value] : {std::pair{"type", "1"},
                                    {"mediaType", "1"},
                                    {"Id", "C1"},
                                    {"originType", "1"},
                                    {"fileDate", "1700000000"}})
    r.body += form_part(boundary, text_part(name, value));
  r.body += part_head(boundary, file_part("IMG_0002.JPG", {}));
  r.data_at = r.body.size();
  r.body += random_bytes(file_size, 7);
  r.data_end = r.body.size();
  r.body += "\r\n" + form_end(boundary);
  r.header = expect_continue ? expecting_head(boundary, r.body.size())
                             : upload_request_head(boundary, r.body.size());
  return r;
}

const std::string c1_accepted =
    R"({"code":1,"filename":"IMG_0002.JPG","message":"File uploaded successfully"})";

// What the server may log of a client gone in the middle: the read of its file part failed, or
// its form was incomplete.
void expect_only_gone_client_records(const LogCapture& log) {
  for (const auto& error : log.messages(Level::error, log::target::server))
    EXPECT_TRUE(error.starts_with("读取上传文件失败: ")) << error;
  for (const auto& warning : log.messages(Level::warn, log::target::server))
    EXPECT_TRUE(warning.starts_with("上传被拒：")) << warning;
}

TEST_F(GoneClients, AResetOrACloseRightAfterAHeaderAskingFor100ContinueHarmsNothing) {
  // Again and again, so that the reset also comes before the server's 100 Continue goes out.
  for (int round = 0; round < 25; ++round) {
    for (const bool reset : {true, false}) {
      HttpConnection c(port_);
      c.send(expecting_head("XX", 1000));
      if (reset)
        c.reset_now();
      else
        c.close_now();
    }
  }
  expect_serving(port_);
  EXPECT_TRUE(log_.messages(Level::error, log::target::server).empty());
  expect_only_gone_client_records(log_);
  EXPECT_EQ(temp_files(dir_.path()), std::vector<std::string>{});

  HttpConnection phone(port_);
  const PhoneRequest whole = phone_request(true, 100'000);
  phone.send(whole.header);
  EXPECT_EQ(phone.read_response().status, 100);
  phone.send(whole.body);
  EXPECT_EQ(phone.read_response().body, c1_accepted);
}

TEST_F(GoneClients, ClientsThatResetOrCloseAnywhereInTheHeaderOrTheBodyHarmNothing) {
  std::mt19937 random(2026);  // the same places on every run
  std::uint64_t data_sent = 0;
  for (int round = 0; round < 60; ++round) {
    const bool expect_continue = random() % 2 == 0;
    const bool reset = random() % 2 == 0;
    const PhoneRequest r = phone_request(expect_continue, std::size_t{64} * 1024);
    const std::string request = r.header + r.body;
    // Half of the cuts in the header, half in the body.
    const std::size_t cut =
        random() % 2 == 0 ? random() % r.header.size() : r.header.size() + random() % r.body.size();
    {
      HttpConnection c(port_);
      c.send(std::string_view(request).substr(0, cut));
      if (reset)
        c.reset_now();
      else
        c.close_now();
    }
    const std::size_t body_sent = cut > r.header.size() ? cut - r.header.size() : 0;
    data_sent += std::min(body_sent, r.data_end) - std::min(body_sent, r.data_at);
  }
  // Each gone client's part is counted and its temporary file removed once the server is done
  // with it.
  EXPECT_TRUE(eventually([&] { return temp_files(dir_.path()).empty(); }));
  expect_serving(port_);
  expect_only_gone_client_records(log_);
  EXPECT_LE(state_.bytes_uploaded->load(), data_sent);

  const PhoneRequest whole = phone_request(false, std::size_t{64} * 1024);
  HttpConnection phone(port_);
  phone.send(whole.header + whole.body);
  EXPECT_EQ(phone.read_response().body, c1_accepted);
  EXPECT_EQ(read_file(tree::staging_path(dir_.path()) /
                      store::staged_file_name("C1", "img_IMG_0002.JPG")),
            whole.body.substr(whole.data_at, whole.data_end - whole.data_at));
}

}  // namespace
}  // namespace fennimo::testing
