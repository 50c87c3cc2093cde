// The listing and the downloads over loopback, through the real connection and real clients.

#include <sys/stat.h>

#include <random>

#include <gtest/gtest.h>

#include "store/folder_tree.hpp"
#include "support/server_fixture.hpp"
#include "support/sql.hpp"

namespace fennimo::testing {
namespace {

namespace fs = std::filesystem;
using log::Level;

// 26 bytes long, the content-length the 404 replies below must carry.
constexpr std::string_view not_found = R"({"error":"File not found"})";

// Runs the whole server on a loopback port from ServerTest, with helpers for the served folder's
// paths, its database, the download counter and the warning records.
class TransferWire : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Clears records from server start-up so each test sees only what its requests log.
    log_.clear();
  }
  fs::path db() const { return store::tree::database_path(dir_.path()); }
  fs::path origin() const { return store::tree::origin_path(dir_.path()); }
  fs::path compressed() const { return store::tree::compressed_path(dir_.path()); }
  // subdir is spliced in as raw SQL, so callers pass a quoted literal or NULL; the compressed
  // column is always id + "_c.jpg".
  void record(const std::string& id, const std::string& image, const std::string& subdir) {
    execute(db(), "INSERT INTO files (id, origin_type, image_path, compressed, subdir) VALUES ('" +
                      id + "', '1', '" + image + "', '" + id + "_c.jpg', " + subdir + ")");
  }
  std::uint64_t downloaded() const { return state_.bytes_downloaded->load(); }
  std::vector<std::string> warnings() const {
    return log_.messages(Level::warn, log::target::server);
  }
};

TEST_F(TransferWire, ListingOfAnEmptyTableIsExact) {
  HttpConnection c(port_);
  const auto r = c.request("GET", "/data");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // 24 is the byte length of the body below.
  EXPECT_EQ(r.header("content-length"), "24");
  // Every reply carries the open CORS header, the listing included.
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.body, R"({"code":1,"fileList":[]})");
}

TEST_F(TransferWire, ListingIsNewestFirstWithNullsAsEmptyTextInKeyOrder) {
  execute(db(),
          "INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, "
          "created_at, file_date, subdir) VALUES "
          "('older', '3', 'a.HEIC', 'a.MOV', '1.5', 'a_c.jpg', '2024-05-01 10:00:00', "
          "'1714557600', '2024-05'),"
          "('newer', '1', 'b.HEIC', NULL, NULL, NULL, '2024-05-01 10:00:01', NULL, NULL)");
  const auto r = HttpConnection(port_).request("GET", "/data");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"code":1,"fileList":[)"
            R"({"Id":"newer","compressed":"","fileDate":"","imagePath":"b.HEIC","originType":"1",)"
            R"("videoPath":"","videoTime":""},)"
            R"({"Id":"older","compressed":"a_c.jpg","fileDate":"1714557600","imagePath":"a.HEIC",)"
            R"("originType":"3","videoPath":"a.MOV","videoTime":"1.5"}]})");
}

TEST_F(TransferWire, ListingOfAFolderWithoutDatabaseFailsAndLeavesAnEmptyOne) {
  TempDir unprepared;
  serve_as_is(state_, unprepared.path());
  const auto r = HttpConnection(port_).request("GET", "/data");
  // A failed listing still answers 200; the failure sits in code 1007 inside the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"code":1007,"error":"Failed to fetch data"})");
  EXPECT_EQ(log_.messages(Level::error, log::target::server),
            std::vector<std::string>{"获取数据失败: no such table: files"});
  // Opening the missing database created an empty file and no tables, which caused the
  // no-such-table error.
  EXPECT_EQ(fs::file_size(store::tree::database_path(unprepared.path())), 0u);
}

TEST_F(TransferWire, MonthFolderFirstThenTopLevelWithTheAttachmentHeader) {
  record("IMG_0001", "IMG_0001.HEIC", "'2024-05'");
  write_file(origin() / "2024-05" / "IMG_0001.HEIC", "month copy");
  write_file(origin() / "IMG_0001.HEIC", "top-level copy");
  write_file(compressed() / "IMG_0001_c.jpg", "thumbnail at the top");
  HttpConnection c(port_);
  auto r = c.request("GET", "/origin/download/IMG_0001.HEIC");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-disposition"), R"(attachment; filename="IMG_0001.HEIC")");
  // The download is sent chunked with no content-length.
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header_count("content-length"), 0u);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.body, "month copy");
  // "month copy" is 10 bytes.
  EXPECT_EQ(downloaded(), 10u);

  // With the month copy gone, the same row falls back to the top-level copy.
  fs::remove(origin() / "2024-05" / "IMG_0001.HEIC");
  EXPECT_EQ(c.request("GET", "/origin/download/IMG_0001.HEIC").body, "top-level copy");
  // The thumbnail's record names a month folder that does not hold it.
  EXPECT_EQ(c.request("GET", "/compressed/download/IMG_0001_c.jpg").body, "thumbnail at the top");
  // 10 + 14 + 20 bytes: the month copy, the top-level copy and the 20-byte thumbnail text.
  EXPECT_EQ(downloaded(), 10u + 14u + 20u);
  EXPECT_EQ(log_.messages(Level::info, log::target::server),
            (std::vector<std::string>{"下载(流式): IMG_0001.HEIC (0.0 MB)",
                                      "下载(流式): IMG_0001.HEIC (0.0 MB)",
                                      "下载(流式): IMG_0001_c.jpg (0.0 MB)"}));
}

TEST_F(TransferWire, RecordWithoutMonthFolderIsServedFromTheTopLevel) {
  record("imported", "imported.jpg", "NULL");
  write_file(origin() / "imported.jpg", "imported bytes");
  const auto r = HttpConnection(port_).request("GET", "/origin/download/imported.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "imported bytes");
}

TEST_F(TransferWire, LargeFileArrivesWholeAndIsCountedOnce) {
  // 3 MiB plus 5 bytes, so the transfer spans many chunks and ends on an uneven one.
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  // A fixed seed makes the random bytes the same on every run.
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<char>(random());
  write_file(origin() / "IMG_0002.MOV", bytes);
  const auto r = HttpConnection(port_).request("GET", "/origin/download/IMG_0002.MOV");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == bytes);
  EXPECT_EQ(downloaded(), bytes.size());
  // (3,145,728 + 5) / 1,048,576 is about 3.000005, logged as 3.0 MB once for the whole transfer.
  EXPECT_EQ(log_.count("下载(流式): IMG_0002.MOV (3.0 MB)"), 1u);
}

TEST_F(TransferWire, EncodedSeparatorsServeTheLastComponent) {
  record("b", "b.jpg", "'2024-02'");  // found only by the bare name, never by a/b.jpg
  write_file(origin() / "2024-02" / "b.jpg", "month copy");
  write_file(origin() / "b.jpg", "top-level copy");
  HttpConnection c(port_);
  // %2F, %5C and %2E decode to '/', '\\' and '.', so each target reaches the handler as a name
  // with separators whose last component is b.jpg.
  for (const char* target : {"/origin/download/a%2Fb.jpg", "/origin/download/a%5Cb.jpg",
                             "/origin/download/%2E%2E%2F%2E%2E%2Fb.jpg"}) {
    SCOPED_TRACE(target);
    const auto r = c.request("GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-disposition"), R"(attachment; filename="b.jpg")");
    EXPECT_EQ(r.body, "top-level copy");
  }
  EXPECT_EQ(log_.count("下载(流式): b.jpg (0.0 MB)"), 3u);
}

TEST_F(TransferWire, TraversalAndDriveLetterNamesAnswer404) {
  write_file(dir_ / "secret.jpg", "outside the base folder");
  write_file(origin() / "C:secret.jpg", "drive-relative on the original platform");
  fs::create_directories(origin() / "album");
  HttpConnection c(port_);
  // Each target pairs with the reduced name the warning must show; a trailing "%2F" leaves an
  // empty name, and a NUL stays inside the name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/origin/download/..", ".."},
      {"/origin/download/.", "."},
      {"/origin/download/%2E%2E", ".."},
      {"/origin/download/a%2F", ""},
      {"/origin/download/..%2F..%2F", ""},
      {"/origin/download/..%5C..%5Csecret.jpg%2F..", ".."},
      {"/origin/download/C%3Asecret.jpg", "C:secret.jpg"},
      {"/origin/download/c:..", "c:.."},
      {"/origin/download/..%2Fuploads.db", "uploads.db"},
      {"/origin/download/secret.jpg%00.png", std::string("secret.jpg\0.png", 15)},
  };
  for (const auto& [target, reduced] : cases) {
    SCOPED_TRACE(target);
    // Each round must log exactly one warning, so earlier ones are dropped.
    log_.clear();
    const auto r = c.request("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Matches the 26 bytes of not_found.
    EXPECT_EQ(r.header("content-length"), "26");
    EXPECT_EQ(r.body, not_found);
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"下载文件不存在: " + log::escape_controls(reduced)});
  }
  EXPECT_EQ(downloaded(), 0u);
  // A folder is found but never served; its size stays counted.
  EXPECT_EQ(c.request("GET", "/origin/download/album").status, 404);
  struct stat album {};
  ASSERT_EQ(::stat((origin() / "album").c_str(), &album), 0);
  EXPECT_EQ(downloaded(), static_cast<std::uint64_t>(album.st_size));
}

TEST_F(TransferWire, EmptyFileIsAnEmptyChunkedBody) {
  write_file(compressed() / "empty.jpg", "");
  HttpConnection c(port_);
  // Sends the raw request by hand and reads the reply separately, so the chunked framing on the
  // wire is what gets parsed.
  c.send("GET /compressed/download/empty.jpg HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  const auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(downloaded(), 0u);
  EXPECT_EQ(log_.count("下载(流式): empty.jpg (0.0 MB)"), 1u);
  // A /ping answered on the same connection shows no bytes of the previous reply were left unread.
  EXPECT_EQ(c.request("GET", "/ping").status, 200);  // the terminating chunk was complete
}

TEST_F(TransferWire, HeadCountsTheSizeAndSendsOnlyTheHeaders) {
  write_file(origin() / "IMG_0003.HEIC", std::string(5000, 'x'));
  HttpConnection c(port_);
  const auto head = c.request("HEAD", "/origin/download/IMG_0003.HEIC");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-disposition"), R"(attachment; filename="IMG_0003.HEIC")");
  // HEAD sends no body but still counts the file's 5000 bytes and writes the info record.
  EXPECT_EQ(downloaded(), 5000u);
  EXPECT_EQ(log_.count("下载(流式): IMG_0003.HEIC (0.0 MB)"), 1u);
  // Nothing of a body came after the headers: the next reply starts at once.
  EXPECT_EQ(c.request("GET", "/ping").body, R"({"code":1,"message":"Successfully"})");
}

TEST_F(TransferWire, NameThatCouldBreakTheHeaderIsEncodedInIt) {
  write_file(origin() / "a\"b\r\nset-cookie: x\x7f.jpg", "odd name");
  HttpConnection c(port_);
  // The target decodes to the file's raw name: %22 is '"', %0D%0A is CR LF, %20 is a space and %7F
  // is DEL.
  const auto r = c.request("GET", "/origin/download/a%22b%0D%0Aset-cookie:%20x%7F.jpg");
  EXPECT_EQ(r.status, 200);
  // The space and ':' stay, while the quote, CR, LF and DEL are encoded, so the header cannot end
  // early.
  EXPECT_EQ(r.header("content-disposition"),
            R"(attachment; filename="a%22b%0D%0Aset-cookie: x%7F.jpg")");
  // No header line was split off from the file name.
  EXPECT_EQ(r.header_count("set-cookie"), 0u);
  EXPECT_EQ(r.body, "odd name");
  // The connection is still in step after the odd header.
  EXPECT_EQ(c.request("GET", "/ping").status, 200);
}

TEST_F(TransferWire, CurlSavesTheFileUnderTheReducedName) {
  write_file(origin() / "照片 1.jpg", "saved by curl");
  TempDir out;
  // -O -J saves under the name in content-disposition, which is the last component after the
  // encoded separator, not the album folder.
  const auto result = run_curl({"-s", "-f", "-O", "-J", "--output-dir", out.path().string(),
                                url("/origin/download/album%2F%E7%85%A7%E7%89%87%201.jpg")});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_file(out / "照片 1.jpg"), "saved by curl");

  // Without -f curl prints the 404 body, and -w appends the status code right after it.
  const auto missing = run_curl({"-s", "-w", "%{http_code}", url("/origin/download/nothing.jpg")});
  EXPECT_EQ(missing.output, std::string(not_found) + "404");
}

}  // namespace
}  // namespace fennimo::testing
