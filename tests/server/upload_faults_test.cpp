// Faults an upload meets on its way, against the real server over loopback: clients that vanish
// or stall in the middle of a body, bodies cut short, a disk that fills up. Each must leave the
// server serving the others, no temporary file behind and the bytes counted, and the next
// complete upload of the same set must succeed. A set whose parts were all answered with code 1
// is stored, byte for byte.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "server/transfer_server.hpp"
#include "store/folder_tree.hpp"
#include "store/preparation.hpp"
#include "store/upload_part.hpp"
#include "support/eventually.hpp"
#include "support/multipart_body.hpp"
#include "support/sanitizers.hpp"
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
using store::PartKind;

constexpr std::string_view boundary = "faultB0undary";
const std::string november = "2023-11";  // of the file date every part carries
const std::string failure_500 = R"({"code":1006,"error":"Database update failed"})";
const std::string no_file_part = R"({"code":1001,"error":"No file part"})";

using testing::random_bytes;

struct Part {
  std::string set_id;
  PartKind kind;
  std::string data;

  std::string stored_name() const {
    return set_id + (kind == PartKind::cmp ? ".JPG" : kind == PartKind::vid ? ".MOV" : ".HEIC");
  }
  fs::path placed_in(const fs::path& folder) const {
    const auto base =
        kind == PartKind::cmp ? tree::compressed_path(folder) : tree::origin_path(folder);
    return base / november / stored_name();
  }
};

Part image(const std::string& set_id, std::size_t size, unsigned seed) {
  return {set_id, PartKind::img, random_bytes(size, seed)};
}
Part thumbnail(const std::string& set_id, std::size_t size, unsigned seed) {
  return {set_id, PartKind::cmp, random_bytes(size, seed)};
}

// The request of one part as a phone sends it: the fields, the file, then a field this server
// does not read, so that a body can also break between parts.
struct UploadText {
  std::string request;
  std::size_t data_at = 0;   // where the file's bytes begin
  std::size_t data_end = 0;  // where they end
};

UploadText upload_text(const Part& part) {
  const auto field = [](std::string name, std::string value) {
    return form_part(boundary, text_part(std::move(name), std::move(value)));
  };
  std::string body = field("type", part.kind == PartKind::cmp ? "2" : "1") +
                     field("mediaType", part.kind == PartKind::vid ? "2" : "1") +
                     field("Id", part.set_id) + field("originType", "1") +
                     field("fileDate", "1700000000");
  body += part_head(boundary, file_part(part.stored_name(), {}));
  const std::size_t data_at = body.size();
  body += part.data;
  const std::size_t data_end = body.size();
  body += "\r\n" + field("note", "sent by the fault tests") + form_end(boundary);
  const std::string head = upload_request_head(boundary, body.size());
  return {head + body, head.size() + data_at, head.size() + data_end};
}

std::string accepted(const Part& part) {
  return fmt::format(R"({{"code":1,"filename":"{}","message":"File uploaded successfully"}})",
                     part.stored_name());
}

HttpResponse upload(std::uint16_t port, const Part& part) {
  HttpConnection c(port);
  c.send(upload_text(part).request);
  return c.read_response();
}

using testing::temp_files;

// The set of an image and its thumbnail (origin type "1") is recorded and both files hold
// exactly the bytes sent.
void expect_stored(const fs::path& folder, const Part& img, const Part& cmp) {
  EXPECT_EQ(
      query(tree::database_path(folder),
            "SELECT image_path, compressed, subdir FROM files WHERE id = '" + img.set_id + "'"),
      (std::vector<Row>{{img.stored_name(), cmp.stored_name(), november}}))
      << "set " << img.set_id;
  EXPECT_EQ(read_file(img.placed_in(folder)), img.data) << img.set_id;
  EXPECT_EQ(read_file(cmp.placed_in(folder)), cmp.data) << cmp.set_id;
}

void expect_nothing_left_over(const fs::path& folder) {
  const auto db = tree::database_path(folder);
  EXPECT_EQ(query(db, "PRAGMA integrity_check"), (std::vector<Row>{{"ok"}}));
  EXPECT_TRUE(query(db, "SELECT id FROM staging").empty());
  EXPECT_TRUE(fs::is_empty(tree::staging_path(folder)));
  EXPECT_EQ(temp_files(folder), std::vector<std::string>{});
}

void expect_serving(std::uint16_t port) {
  HttpConnection c(port);
  EXPECT_EQ(c.request("GET", "/ping").body, R"({"code":1,"message":"Successfully"})");
}

using UploadFaults = ServerTest;

TEST_F(UploadFaults, ClientsThatVanishMidBodyLeaveTheServerServingTheOthers) {
  const Part vanishing = image("v", 1 << 20, 1);
  const UploadText text = upload_text(vanishing);
  constexpr int closing_clients = 4;
  std::uint64_t closed_bytes = 0;  // every byte of these reaches the server before the end
  std::vector<std::thread> clients;
  for (int i = 0; i < closing_clients; ++i) {
    const std::size_t sent = 1000 + static_cast<std::size_t>(i) * 200'000;
    closed_bytes += sent;
    clients.emplace_back([&, sent] {
      HttpConnection c(port_);
      // Closed right after: the bytes go out before the end of the stream.
      c.send(std::string_view(text.request).substr(0, text.data_at + sent));
    });
  }
  // One more goes with a reset: what it sent may be dropped on the way.
  constexpr std::size_t reset_bytes = 300'000;
  clients.emplace_back([&] {
    HttpConnection c(port_);
    c.send(std::string_view(text.request).substr(0, text.data_at + reset_bytes));
    c.reset_now();
  });

  const Part other_img = image("other", 300'000, 2), other_cmp = thumbnail("other", 20'000, 3);
  EXPECT_EQ(upload(port_, other_img).body, accepted(other_img));
  EXPECT_EQ(upload(port_, other_cmp).body, accepted(other_cmp));
  for (auto& client : clients) client.join();

  // The reset one may have logged first: the closed ones are through once all their bytes are
  // counted.
  const std::uint64_t counted_elsewhere = other_img.data.size() + other_cmp.data.size();
  ASSERT_TRUE(eventually([&] {
    return log_.messages(Level::error, log::target::server).size() >= closing_clients &&
           state_.bytes_uploaded->load() >= closed_bytes + counted_elsewhere;
  }));
  ASSERT_TRUE(eventually([&] { return temp_files(dir_.path()).empty(); }));
  for (const auto& error : log_.messages(Level::error, log::target::server))
    EXPECT_TRUE(error.starts_with("读取上传文件失败: ")) << error;
  EXPECT_GE(state_.bytes_uploaded->load(), closed_bytes + counted_elsewhere);
  EXPECT_LE(state_.bytes_uploaded->load(), closed_bytes + counted_elsewhere + reset_bytes);
  expect_stored(dir_.path(), other_img, other_cmp);

  const Part vanishing_cmp = thumbnail("v", 10'000, 4);
  EXPECT_EQ(upload(port_, vanishing).body, accepted(vanishing));
  EXPECT_EQ(upload(port_, vanishing_cmp).body, accepted(vanishing_cmp));
  expect_stored(dir_.path(), vanishing, vanishing_cmp);
  expect_nothing_left_over(dir_.path());
}

struct CutCase {
  std::string name;
  std::function<std::size_t(const UploadText&)> cut_at;  // bytes of the request that are sent
  std::string reply;                                     // with status 200
  bool logs_read_error;
};

// gtest finds the printer by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
// NOLINTNEXTLINE(readability-identifier-naming): gtest looks this name up
void PrintTo(const CutCase& c, std::ostream* out) {
  *out << c.name;
}

class CutBody : public ServerTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutBody, AnswersByWhatArrivedAndTheSetCanBeSentAgain) {
  const Part img = image("c", 200'000, 5), cmp = thumbnail("c", 10'000, 6);
  const UploadText text = upload_text(img);
  const std::size_t sent = GetParam().cut_at(text);
  {
    HttpConnection c(port_);
    c.send(std::string_view(text.request).substr(0, sent));
    c.finish_sending();  // the Content-Length promised more
    const auto reply = c.read_response();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, GetParam().reply == "accepted" ? accepted(img) : GetParam().reply);
    EXPECT_TRUE(c.closed_by_peer());
  }
  const auto errors = log_.messages(Level::error, log::target::server);
  EXPECT_EQ(errors.size(), GetParam().logs_read_error ? 1u : 0u);
  if (!errors.empty()) {
    EXPECT_TRUE(errors[0].starts_with("读取上传文件失败: ")) << errors[0];
  }
  EXPECT_EQ(temp_files(dir_.path()), std::vector<std::string>{});
  const std::size_t data_received = std::min(sent, text.data_end) - std::min(sent, text.data_at);
  EXPECT_EQ(state_.bytes_uploaded->load(), data_received);

  EXPECT_EQ(upload(port_, img).body, accepted(img));
  EXPECT_EQ(upload(port_, cmp).body, accepted(cmp));
  expect_stored(dir_.path(), img, cmp);
  expect_nothing_left_over(dir_.path());
}

INSTANTIATE_TEST_SUITE_P(
    Places, CutBody,
    ::testing::Values(
        CutCase{"InsideTheFileData", [](const UploadText& u) { return u.data_at + 70'000; },
                no_file_part, true},
        // The delimiter's first bytes must not be taken for the end of the file.
        CutCase{"InsideTheDelimiterAfterTheFile",
                [](const UploadText& u) { return u.data_end + 2 + 2 + boundary.size() / 2; },
                no_file_part, true},
        CutCase{"InsideTheFilePartsHeaders", [](const UploadText& u) { return u.data_at - 20; },
                no_file_part, false},
        // The file part arrived whole: the part is accepted with exactly its bytes.
        CutCase{"InTheFieldAfterTheFile", [](const UploadText& u) { return u.data_end + 60; },
                "accepted", false}));

TEST_F(UploadFaults, AClientThatStallsMidBodyHoldsUpNoOneElse) {
  const Part slow_img = image("slow", 2 << 20, 7), slow_cmp = thumbnail("slow", 10'000, 8);
  const UploadText slow_text = upload_text(slow_img);
  HttpConnection slow(port_);
  const std::size_t half = slow_text.data_at + slow_img.data.size() / 2;
  slow.send(std::string_view(slow_text.request).substr(0, half));

  // Several phones finish whole sets while it waits.
  std::vector<std::thread> phones;
  std::vector<std::pair<Part, Part>> sets;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "quick" + std::to_string(i);
    sets.emplace_back(image(id, 400'000, 10 + i), thumbnail(id, 8'000, 20 + i));
  }
  phones.reserve(sets.size());
  for (const auto& [img, cmp] : sets) {
    phones.emplace_back([&, img, cmp] {
      EXPECT_EQ(upload(port_, img).body, accepted(img));
      EXPECT_EQ(upload(port_, cmp).body, accepted(cmp));
    });
  }
  for (auto& phone : phones) phone.join();
  expect_serving(port_);
  for (const auto& [img, cmp] : sets) expect_stored(dir_.path(), img, cmp);
  EXPECT_EQ(temp_files(dir_.path()).size(), 1u) << "the stalled upload's own file";

  slow.send(std::string_view(slow_text.request).substr(half));
  EXPECT_EQ(slow.read_response().body, accepted(slow_img));
  EXPECT_EQ(upload(port_, slow_cmp).body, accepted(slow_cmp));
  expect_stored(dir_.path(), slow_img, slow_cmp);
  expect_nothing_left_over(dir_.path());
}

// A write that fails the way a full disk does, in the process that serves.
TEST(UploadFileSizeLimit, AFailedWriteAnswers1006AndTheServerGoesOn) {
  TempDir dir;
  ServeProcess server(dir.path(), ServeOptions{.file_size_limit = 1 << 20});
  ASSERT_TRUE(server.ready()) << server.output();

  const Part too_large = image("big", 3 << 20, 9);
  const auto refused = upload(server.port(), too_large);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, failure_500);
  EXPECT_NE(server.output().find(
                "[ERROR][fennimo_lib::server] 写入临时文件失败: File too large (os error 27)"),
            std::string::npos)
      << server.output();
  EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
  expect_serving(server.port());

  const Part img = image("big", 500'000, 10), cmp = thumbnail("big", 10'000, 11);
  EXPECT_EQ(upload(server.port(), img).body, accepted(img));
  EXPECT_EQ(upload(server.port(), cmp).body, accepted(cmp));
  expect_stored(dir.path(), img, cmp);
  expect_nothing_left_over(dir.path());
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The backup folder on a small tmpfs of its own, which the tests fill up.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_.why_not();
    auto served = server::run_server(state_, "127.0.0.1:0");
    ASSERT_TRUE(served) << served.error().error.message;
    port_ = served->port();
    server_ = std::move(*served);
  }
  std::uint64_t free_bytes() const {
    struct statvfs info {};
    ::statvfs(disk_.path().c_str(), &info);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }
  // Takes all the free space but `left` bytes.
  void fill_leaving(std::uint64_t left) {
    const std::uint64_t free = free_bytes();
    if (free <= left) return;
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - left)), 0);
    ::close(fd);
  }
  void empty_filler() { fs::remove(filler_); }

  LogCapture log_;
  TempDir dir_;
  SmallMount disk_{dir_ / "disk", "8m"};
  fs::path folder_ = disk_.path() / "backup";
  fs::path filler_ = disk_.path() / "filler";
  server::ServerState state_ = server::make_server_state(folder_, platform::system_calls());
  std::optional<http::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(FullDisk, AFileLargerThanTheFreeSpaceAnswers1006AndLeavesNoTemporaryFile) {
  const Part too_large = image("s", 12 << 20, 12);
  const auto refused = upload(port_, too_large);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, failure_500);
  const auto errors = log_.messages(Level::error, log::target::server);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "写入临时文件失败: No space left on device (os error 28)");
  EXPECT_EQ(temp_files(folder_), std::vector<std::string>{});
  EXPECT_GT(state_.bytes_uploaded->load(), 0u);
  EXPECT_LE(state_.bytes_uploaded->load(), too_large.data.size());
  expect_serving(port_);

  const Part img = image("s", 3 << 20, 13), cmp = thumbnail("s", 20'000, 14);
  EXPECT_EQ(upload(port_, img).body, accepted(img));
  EXPECT_EQ(upload(port_, cmp).body, accepted(cmp));
  expect_stored(folder_, img, cmp);
  expect_nothing_left_over(folder_);
}

// The disk fills up at every step of a set's way in turn: the temporary file, the staging record,
// the move and the record of the set. Whatever each part is answered, a set whose parts all got
// code 1 is stored at once, and once there is room again, sending the parts that were refused
// completes every set.
TEST_F(FullDisk, ASetWhosePartsWereAllAcceptedIsStoredWhereverTheDiskFilledUp) {
  const auto db = tree::database_path(folder_);
  int refusals = 0;
  for (unsigned pages = 0; pages <= 16; ++pages) {
    const std::string id = "s" + std::to_string(pages);
    const Part img = image(id, 4000, 30 + pages), cmp = thumbnail(id, 100, 60 + pages);
    // As after a service start: the write-ahead log must grow again for every write.
    query(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    fill_leaving(std::uint64_t{pages} * 4096);
    std::vector<const Part*> refused;
    for (const Part* part : {&img, &cmp}) {
      const auto reply = upload(port_, *part);
      if (reply.body == accepted(*part)) continue;
      EXPECT_EQ(reply.status, 500) << id;
      EXPECT_EQ(reply.body, failure_500) << id;
      refused.push_back(part);
    }
    if (refused.empty()) expect_stored(folder_, img, cmp);
    empty_filler();
    EXPECT_EQ(temp_files(folder_), std::vector<std::string>{}) << id;
    expect_serving(port_);
    for (const Part* part : refused) EXPECT_EQ(upload(port_, *part).body, accepted(*part)) << id;
    expect_stored(folder_, img, cmp);
    refusals += static_cast<int>(refused.size());
  }
  EXPECT_GT(refusals, 0) << "the disk never ran full";
  const auto errors = log_.messages(Level::error, log::target::server);
  const auto met = [&](std::string_view start) {
    return std::ranges::any_of(errors, [&](const std::string& e) { return e.starts_with(start); });
  };
  EXPECT_TRUE(met("写入临时文件失败: ")) << "the disk ran full at the temporary file";
  EXPECT_TRUE(met("暂存/落表失败: ")) << "the disk ran full in the database";
  expect_nothing_left_over(folder_);
}

}  // namespace
}  // namespace fennimo::testing

namespace fennimo::testing {
namespace {

TEST(UploadFileSizeLimit, AFailedWriteIsAnsweredWithoutReadingTheRestOfTheBody) {
  TempDir dir;
  ServeProcess server(dir.path(), ServeOptions{.file_size_limit = 1 << 20});
  ASSERT_TRUE(server.ready()) << server.output();

  // 40 MiB declared; little more than the file-size limit is ever sent (what the socket buffers
  // take), the reply must come all the same.
  const UploadText text = upload_text(image("big", 40 << 20, 12));
  HttpConnection c(server.port());
  c.send(std::string_view(text.request).substr(0, text.data_at + (1 << 20) + (256 << 10)));
  const auto reply = c.read_response();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, failure_500);
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
  expect_serving(server.port());
}

TEST_F(UploadFaults, ADeclaredLengthOverTheLimitIsNotRefusedFromTheHeader) {
  // What arrives counts: a whole form inside a body whose declared length is over 10 GiB, cut
  // after the form, is judged by what arrived.
  const Part img = image("huge", 1000, 13);
  UploadText text = upload_text(img);
  const auto header_end = text.request.find("\r\n\r\n");
  const auto length_at = text.request.find("Content-Length: ");
  text.request.replace(length_at, header_end - length_at, "Content-Length: 10737418241");
  HttpConnection c(port_);
  c.send(text.request);
  c.finish_sending();
  const auto reply = c.read_response();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, accepted(img));
}

}  // namespace
}  // namespace fennimo::testing

namespace fennimo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `request` and expects it to have been answered within `bound`: a server whose threads a
// stalled peer can hold answers nothing until its inactivity timeout, minutes later.
template <typename Request>
void expect_answered_within(std::chrono::milliseconds bound, std::string_view what,
                            Request&& request) {
  const auto start = Clock::now();
  request();
  EXPECT_LT(Clock::now() - start, bound) << what;
}

// Small pieces, so that 64 stalled downloads hold little memory here.
class StalledPeers : public ServerTest {
 protected:
  StalledPeers() { server_options_.piece_size = std::size_t{64} * 1024; }
};

TEST_F(StalledPeers, StalledUploadsAndUnreadDownloadsHoldOnlyTheirOwnConnections) {
  constexpr std::size_t stalled = 64;
  constexpr std::size_t file_size = 16 << 20;
  write_file(dir_ / "origin" / "big.bin", std::string(file_size, 'd'));
  const UploadText text = upload_text(image("stall", 4 << 20, 40));

  std::vector<std::unique_ptr<HttpConnection>> peers;
  for (std::size_t i = 0; i < stalled; ++i) {
    auto uploader = std::make_unique<HttpConnection>(port_);
    uploader->send(std::string_view(text.request).substr(0, text.data_at + 1000));
    peers.push_back(std::move(uploader));
    // Takes a few KiB and then nothing: the server's writes to it stop at once.
    auto reader = std::make_unique<HttpConnection>(port_, 4096);
    reader->send("GET /origin/download/big.bin HTTP/1.1\r\nhost: x\r\n\r\n");
    peers.push_back(std::move(reader));
  }
  // Every upload is inside its file part and every download has begun.
  ASSERT_TRUE(eventually([&] { return temp_files(dir_.path()).size() == stalled; }));
  ASSERT_TRUE(eventually([&] { return state_.bytes_downloaded->load() == stalled * file_size; }));

  HttpConnection other(port_);
  expect_answered_within(1s, "/ping", [&] {
    EXPECT_EQ(other.request("GET", "/ping").body, R"({"code":1,"message":"Successfully"})");
  });
  expect_answered_within(1s, "/data",
                         [&] { EXPECT_EQ(other.request("GET", "/data").status, 200); });
  const Part img = image("other", 300'000, 41), cmp = thumbnail("other", 20'000, 42);
  expect_answered_within(2s, "the image",
                         [&] { EXPECT_EQ(upload(port_, img).body, accepted(img)); });
  expect_answered_within(2s, "the thumbnail",
                         [&] { EXPECT_EQ(upload(port_, cmp).body, accepted(cmp)); });
  expect_stored(dir_.path(), img, cmp);

  peers.clear();
  EXPECT_TRUE(eventually([&] { return temp_files(dir_.path()).empty(); }));
  expect_serving(port_);
}

TEST_F(UploadFaults, UploadsWaitingOnALockedDatabaseLeaveTheOtherRequestsServed) {
  constexpr int waiting = 20;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(tree::database_path(dir_.path()).c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::vector<Part> parts;
  parts.reserve(waiting);
  for (int i = 0; i < waiting; ++i)
    parts.push_back(image("locked" + std::to_string(i), 20'000, 50 + static_cast<unsigned>(i)));
  std::vector<std::string> replies(waiting);
  std::vector<Clock::time_point> answered(waiting);
  std::vector<std::thread> uploads;
  uploads.reserve(waiting);
  for (int i = 0; i < waiting; ++i)
    uploads.emplace_back([&, i] {
      replies[i] = upload(port_, parts[i]).body;
      answered[i] = Clock::now();
    });
  // Each part is received and its upload now waits for the database: the first staged, the
  // others in their files for the commit lock that the first holds.
  const auto staging = tree::staging_path(dir_.path());
  ASSERT_TRUE(eventually([&] {
    return std::distance(fs::directory_iterator(staging), fs::directory_iterator()) +
               static_cast<std::ptrdiff_t>(temp_files(dir_.path()).size()) ==
           waiting;
  }));

  for (int i = 0; i < 3; ++i) expect_answered_within(1s, "/ping", [&] { expect_serving(port_); });

  const auto released = Clock::now();
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  for (auto& thread : uploads) thread.join();
  for (int i = 0; i < waiting; ++i) {
    EXPECT_EQ(replies[i], accepted(parts[i]));
    EXPECT_GT(answered[i], released) << "upload " << i << " did not wait for the database";
  }
}

std::uint64_t peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// A chunk-size line whose extension never ends, and a trailer that never ends: the server reads
// a few KiB of either, answers and ends the connection, whatever the client goes on sending.
TEST(ChunkedFraming, AnEndlessChunkExtensionOrTrailerEndsTheConnectionAndMemoryStaysFlat) {
  for (const std::string_view opening : {"5;", "5;x=\"", "0\r\nx-trailer: "}) {
    SCOPED_TRACE(opening);
    TempDir dir;
    ServeProcess server(dir.path());
    ASSERT_TRUE(server.ready()) << server.output();
    [[maybe_unused]] const std::uint64_t before = peak_memory_kib(server.pid());

    HttpConnection c(server.port());
    c.send(
        "POST /upload HTTP/1.1\r\nhost: x\r\n"
        "content-type: multipart/form-data; boundary=B\r\n"
        "transfer-encoding: chunked\r\n\r\n");
    c.send(opening);
    const std::string filler(1 << 20, 'a');
    try {
      for (int mib = 0; mib < 64; ++mib) c.send(filler);
    } catch (const std::exception&) {
      // the server may end the connection before all is sent
    }
#ifndef FENNIMO_SANITIZED
    EXPECT_LT(peak_memory_kib(server.pid()), before + std::uint64_t{16} * 1024);
#endif
    expect_serving(server.port());
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
}

class CappedServer : public ServerTest {
 protected:
  CappedServer() { server_options_.connection_cap = 4; }
};

// A connection that the server serves, once a place is free.
std::unique_ptr<HttpConnection> served_connection(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      auto c = std::make_unique<HttpConnection>(port);
      if (c->request("GET", "/ping").status == 200) return c;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return nullptr;
}

TEST_F(CappedServer, ConnectionsOverTheCapAreClosedAtOnceWithOneWarnRecordPerRun) {
  const std::string refused = "连接数已达上限 4，新连接被立即关闭";
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_EQ(held.back()->request("GET", "/ping").status, 200);
  }
  for (int i = 0; i < 3; ++i) {
    HttpConnection over(port_);
    EXPECT_TRUE(over.closed_by_peer());
  }
  EXPECT_EQ(log_.messages(Level::warn, log::target::server), std::vector<std::string>{refused});

  // Once one goes, its place is taken again and the cap is reached anew: a new run of
  // refusals, a new record.
  held.pop_back();
  held.push_back(served_connection(port_));
  ASSERT_TRUE(held.back());
  for (auto& connection : held) EXPECT_EQ(connection->request("GET", "/ping").status, 200);
  HttpConnection over(port_);
  EXPECT_TRUE(over.closed_by_peer());
  EXPECT_EQ(log_.count(refused), 2u);
}

class ShortTimeout : public ServerTest {
 protected:
  ShortTimeout() { server_options_.inactivity_timeout = 300ms; }
};

TEST_F(ShortTimeout, AQuietPeerIsGivenUpAfterTheInactivityTimeout) {
  HttpConnection idle(port_);
  ASSERT_EQ(idle.request("GET", "/ping").status, 200);
  const auto start = Clock::now();
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 10s);

  // An upload that stops inside its file part: a failed read, no temporary file left.
  const UploadText text = upload_text(image("quiet", 1 << 20, 43));
  HttpConnection quiet(port_);
  quiet.send(std::string_view(text.request).substr(0, text.data_at + 1000));
  ASSERT_TRUE(
      eventually([&] { return !log_.messages(Level::error, log::target::server).empty(); }));
  const auto errors = log_.messages(Level::error, log::target::server);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("读取上传文件失败: ")) << errors[0];
  EXPECT_TRUE(eventually([&] { return temp_files(dir_.path()).empty(); }));
  expect_serving(port_);
}

}  // namespace
}  // namespace fennimo::testing
