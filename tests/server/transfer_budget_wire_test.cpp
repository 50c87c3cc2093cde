// What transfers hold of the one budget they share, over loopback: a transfer whose peer is quiet
// holds no piece, one that waits for a piece gets it once another gives one back, and a listing
// counts against the budget while it goes out. The budget here is one small piece, so any piece
// held for a quiet peer would stop every other transfer.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/framing.hpp"
#include "store/folder_tree.hpp"
#include "support/multipart_body.hpp"
#include "support/server_fixture.hpp"
#include "support/sql.hpp"
#include "support/upload_files.hpp"

namespace fennimo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view boundary = "budget-boundary";
constexpr std::size_t piece = std::size_t{64} * 1024;

// Longer than a transfer keeps its pieces for a quiet peer.
constexpr auto quiet = 300ms;

std::string upload_body(const std::string& id, const std::string& name, const std::string& data) {
  return form_body(boundary,
                   {text_part("type", "1"), text_part("mediaType", "1"), text_part("Id", id),
                    text_part("originType", "1"), file_part(name, data)});
}

std::string uploaded(const std::string& name) {
  return R"({"code":1,"filename":")" + name + R"(","message":"File uploaded successfully"})";
}

class OnePieceBudget : public ServerTest {
 protected:
  OnePieceBudget() {
    server_options_.piece_size = piece;
    server_options_.transfer_budget = piece;
    server_options_.connection_cap = 64;
  }
  void SetUp() override {
    ServerTest::SetUp();
    file_ = random_bytes(5 * piece + 123, 11);
    write_file(store::tree::origin_path(dir_.path()) / "BIG.MOV", file_);
  }

  std::string file_;
};

TEST_F(OnePieceBudget, ADownloadWhosePeerStopsReadingLetsOthersThroughAndLaterGetsEveryByte) {
  HttpConnection stalled(port_, 4096);
  stalled.send("GET /origin/download/BIG.MOV HTTP/1.1\r\nhost: x\r\n\r\n");
  stalled.receive(1000);  // its body has begun
  std::this_thread::sleep_for(quiet);

  HttpConnection other(port_);
  const auto whole = other.request("GET", "/origin/download/BIG.MOV");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), file_.size());
  EXPECT_TRUE(whole.body == file_);
  const std::string body =
      upload_body("beside-stalled", "IMG_0001.HEIC", random_bytes(3 * piece, 2));
  other.send(upload_request_head(boundary, body.size()) + body);
  EXPECT_EQ(other.read_response().body, uploaded("IMG_0001.HEIC"));

  // Taken up again in bites, quiet between them: what it had not taken is read again from the
  // file, where it ended.
  for (const std::size_t upto : {piece / 2, 2 * piece + 77, 3 * piece}) {
    stalled.receive(upto);
    std::this_thread::sleep_for(quiet);
  }
  const auto late = stalled.read_response();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body.size(), file_.size());
  EXPECT_TRUE(late.body == file_);
}

TEST_F(OnePieceBudget, AnUploadWhosePeerStopsInsideTheFileLetsOthersThroughAndThenCompletes) {
  const std::string data = random_bytes(4 * piece, 3);
  const std::string body = upload_body("stalled-set", "IMG_0002.HEIC", data);
  const std::string request = upload_request_head(boundary, body.size()) + body;
  const std::size_t cut = request.size() - data.size() / 2;
  HttpConnection stalled(port_);
  stalled.send(request.substr(0, cut));
  std::this_thread::sleep_for(quiet);

  HttpConnection other(port_);
  const std::string beside = upload_body("beside-set", "IMG_0003.HEIC", random_bytes(3 * piece, 4));
  other.send(upload_request_head(boundary, beside.size()) + beside);
  EXPECT_EQ(other.read_response().body, uploaded("IMG_0003.HEIC"));
  const auto download = other.request("GET", "/origin/download/BIG.MOV");
  EXPECT_TRUE(download.body == file_);

  stalled.send(request.substr(cut));
  EXPECT_EQ(stalled.read_response().body, uploaded("IMG_0002.HEIC"));
  std::size_t staged_whole = 0;
  for (const auto& staged : fs::directory_iterator(dir_.path() / "staging"))
    staged_whole += read_file(staged.path()) == data ? 1 : 0;
  EXPECT_EQ(staged_whole, 1u);
}

TEST_F(OnePieceBudget, AnUnreadListingHoldsItsShareUntilItIsTakenAndTransfersWaitForIt) {
  // About 9 MB of listing: far more than the budget, and more than the kernel buffers of a
  // loopback connection take (4 MiB at most on the sending side).
  std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
      "INSERT INTO files (id, origin_type, image_path, compressed) "
      "SELECT 'set-' || i, '1', printf('IMG_%06d_%s.HEIC', i, hex(randomblob(120))), "
      "'c.jpg' FROM n";
  execute(store::tree::database_path(dir_.path()), rows);
  HttpConnection unread(port_, 4096);
  unread.send("GET /data HTTP/1.1\r\nhost: x\r\n\r\n");
  unread.receive(1000);

  std::atomic<bool> downloaded = false;
  std::string got;
  std::thread waiting([&] {
    got = HttpConnection(port_).request("GET", "/origin/download/BIG.MOV").body;
    downloaded = true;
  });
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(downloaded) << "the download had a piece while the listing held the budget";

  const auto listing = unread.read_response();
  waiting.join();
  EXPECT_GT(listing.body.size(), std::size_t{8'000'000});
  EXPECT_TRUE(listing.body.starts_with(R"({"code":1,"fileList":[{"Id":"set-)"));
  EXPECT_TRUE(got == file_);
}

// Listings that their peers never read hold their texts until the connections time out; they
// may hold half of the budget together, so the transfers keep the other half.
class ListingsBesideTransfers : public ServerTest {
 protected:
  ListingsBesideTransfers() {
    server_options_.piece_size = piece;
    server_options_.transfer_budget = std::size_t{32} * 1024 * 1024;
  }
};

TEST_F(ListingsBesideTransfers, UnreadListingsLeaveTheTransfersHalfTheBudget) {
  // About 9 MB of listing each: four of them would hold more than the whole budget.
  execute(store::tree::database_path(dir_.path()),
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
          "INSERT INTO files (id, origin_type, image_path, compressed) "
          "SELECT 'set-' || i, '1', printf('IMG_%06d_%s.HEIC', i, hex(randomblob(120))), "
          "'c.jpg' FROM n");
  const std::string file = random_bytes(5 * piece + 123, 12);
  write_file(store::tree::origin_path(dir_.path()) / "BIG.MOV", file);
  std::vector<std::unique_ptr<HttpConnection>> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(std::make_unique<HttpConnection>(port_, 4096));
    unread.back()->send("GET /data HTTP/1.1\r\nhost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(2s);  // every listing has its share or waits for it

  std::atomic<bool> downloaded = false;
  std::string got;
  std::thread download([&] {
    got = HttpConnection(port_).request("GET", "/origin/download/BIG.MOV").body;
    downloaded = true;
  });
  for (int waited = 0; waited < 100 && !downloaded; ++waited) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(downloaded) << "unread listings held the budget from the download";
  // Read side by side: which of them went out first is the server's choice.
  std::vector<std::size_t> sizes(unread.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < unread.size(); ++i)
    readers.emplace_back([&, i] { sizes[i] = unread[i]->read_response().body.size(); });
  for (auto& reader : readers) reader.join();
  for (const auto size : sizes) EXPECT_GT(size, std::size_t{8'000'000});
  download.join();
  EXPECT_TRUE(got == file);
}

}  // namespace
}  // namespace fennimo::testing
