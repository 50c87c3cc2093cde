/*
 * Tests the download handlers that serve stored files by name from the origin and compressed
 * folders, and the two name helpers they rely on. The Download fixture opens a prepared database
 * in a temporary folder, creates both base folders and builds a ServerState over that folder.
 * Tests add rows with record, write files, then call the handlers directly and read the Reply back
 * through its FileBody descriptor. Each test checks the status, the headers, the bytes served, the
 * shared bytes_downloaded counter and the server log records, using served and expect_not_found
 * for the two reply shapes.
 */
#include "server/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "server/download_names.hpp"
#include "server/download_stream.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "support/log_capture.hpp"
#include "support/platform_calls.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::server {
namespace {

namespace fs = std::filesystem;
using http::FileBody;
using http::Header;
using http::Reply;
using log::Level;
using testing::write_file;

// The exact 404 body; expect_not_found compares the reply's string body against it byte for byte.
constexpr std::string_view not_found = R"({"error":"File not found"})";

TEST(LastPathComponent, CutsAfterTheLastSlashOrBackslash) {
  // Both '/' and '\\' split, and whichever comes last wins; a trailing separator leaves an empty
  // name, and a name with no separator, such as the drive-style "C:x", comes back whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_0001.HEIC", "IMG_0001.HEIC"},
      {"a/b.jpg", "b.jpg"},
      {"a\\b.jpg", "b.jpg"},
      {"a\\b/c.jpg", "c.jpg"},
      {"a/b\\c.jpg", "c.jpg"},
      {"a/", ""},
      {"a\\", ""},
      {"/", ""},
      {"", ""},
      {"../..", ".."},
      {"C:x", "C:x"},
      {"照片/视频\\ü.mov", "ü.mov"},
      {"a\xe2\x88\x95"
       "b",
       "a\xe2\x88\x95"
       "b"},  // U+2215 DIVISION SLASH is no separator
  };
  // The input text is streamed into each failure so a failing row names itself.
  for (const auto& [text, expected] : cases) EXPECT_EQ(last_path_component(text), expected) << text;
}

TEST(AttachmentDisposition, QuotesTheNameAndEncodesWhatAHeaderCannotCarry) {
  EXPECT_EQ(attachment_disposition("IMG 1.HEIC"), R"(attachment; filename="IMG 1.HEIC")");
  // ';', '%' and non-ASCII bytes stay as they are inside the quotes.
  EXPECT_EQ(attachment_disposition("照片;%.jpg"), R"(attachment; filename="照片;%.jpg")");
  // The double quote, CR, LF and control bytes such as 0x01, 0x1f and 0x7f each become '%' plus
  // two upper-case hex digits, e.g. '"' to %22 and CR LF to %0D%0A, so the value can neither close
  // the quotes early nor split the header line.
  EXPECT_EQ(attachment_disposition("a\"b\r\nc\x01\x1f\x7f.jpg"),
            R"(attachment; filename="a%22b%0D%0Ac%01%1F%7F.jpg")");
}

// Drains the reply's descriptor from its current offset until read returns 0 at the end or a
// negative error; a body that is not a FileBody, or holds no open file, yields "<no file>" so a
// comparison fails visibly.
std::string read_all(const Reply& reply) {
  const auto* body = std::get_if<FileBody>(&reply.body);
  if (body == nullptr || !body->file) return "<no file>";
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(body->file.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::open_database(db_, testing::on_volume("ext4")));
    // Drops anything logged while opening the database, so the message lists below hold only what
    // the handlers log.
    logs_.clear();
    fs::create_directories(origin_);
    fs::create_directories(compressed_);
  }
  // subdir is spliced into the SQL as written, so callers pass a quoted literal such as
  // "'2024-05'" or NULL; the image name doubles as the row's id and image_path.
  void record(const std::string& image, const std::string& compressed, const std::string& subdir) {
    testing::execute(db_,
                     "INSERT INTO files (id, origin_type, image_path, compressed, subdir) "
                     "VALUES ('" +
                         image + "', '1', '" + image + "', '" + compressed + "', " + subdir + ")");
  }
  std::uint64_t downloaded() const { return state_.bytes_downloaded->load(); }

  // Expects a served file: the headers and the log record for `name`, and the bytes.
  std::string served(const Reply& reply, const std::string& name) {
    EXPECT_EQ(reply.status, 200u);
    // Exactly two headers; each is looked up by name below, so their order does not matter.
    EXPECT_EQ(reply.headers.size(), 2u);
    for (const auto& [header, value] : std::vector<std::pair<std::string, std::string>>{
             {"content-type", "application/octet-stream"},
             {"content-disposition", "attachment; filename=\"" + name + "\""}}) {
      const auto found = std::ranges::find(reply.headers, header, &Header::name);
      EXPECT_TRUE(found != reply.headers.end() && found->value == value) << header;
    }
    return read_all(reply);
  }
  // reduced is the last path component of the request; exactly one warning must exist, carrying
  // that name with control characters escaped.
  void expect_not_found(const Reply& reply, const std::string& reduced) {
    EXPECT_EQ(reply.status, 404u);
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0].name, "content-type");
    EXPECT_EQ(reply.headers[0].value, "application/json");
    EXPECT_EQ(std::get<std::string>(reply.body), not_found);
    EXPECT_EQ(logs_.messages(Level::warn, log::target::server),
              std::vector<std::string>{"下载文件不存在: " + log::escape_controls(reduced)});
  }

  testing::TempDir dir_;
  // Members initialize in declaration order, so dir_ already exists when the paths and state_ are
  // derived from it.
  fs::path db_ = store::tree::database_path(dir_.path());
  fs::path origin_ = store::tree::origin_path(dir_.path());
  fs::path compressed_ = store::tree::compressed_path(dir_.path());
  ServerState state_ = make_server_state(dir_.path(), platform::system_calls());
  testing::LogCapture logs_;
};

TEST_F(Download, MonthFolderComesBeforeTheTopLevelAndIsCountedOnce) {
  record("IMG_0001.HEIC", "IMG_0001_c.jpg", "'2024-05'");
  write_file(origin_ / "2024-05" / "IMG_0001.HEIC", "month copy");
  write_file(origin_ / "IMG_0001.HEIC", "top-level copy");
  const Reply reply = origin_download_handler(state_, "IMG_0001.HEIC");
  EXPECT_EQ(served(reply, "IMG_0001.HEIC"), "month copy");
  // "month copy" is 10 bytes; only the file served counts, not the 14-byte top-level copy.
  EXPECT_EQ(downloaded(), 10u);
  // 10 bytes round to 0.0 MB, and one info record is written per download.
  EXPECT_EQ(logs_.messages(Level::info, log::target::server),
            std::vector<std::string>{"下载(流式): IMG_0001.HEIC (0.0 MB)"});
}

TEST_F(Download, TopLevelServesWhenTheMonthCopyIsMissing) {
  record("IMG_0001.HEIC", "IMG_0001_c.jpg", "'2024-05'");
  write_file(origin_ / "IMG_0001.HEIC", "top-level copy");
  EXPECT_EQ(served(origin_download_handler(state_, "IMG_0001.HEIC"), "IMG_0001.HEIC"),
            "top-level copy");
  // 14 bytes, the length of "top-level copy".
  EXPECT_EQ(downloaded(), 14u);
}

TEST_F(Download, RecordWithoutMonthFolderOrNoRecordServesTheTopLevel) {
  record("imported.jpg", "imported_c.jpg", "NULL");
  record("empty.jpg", "empty_c.jpg", "''");
  // A NULL subdir, an empty subdir and a name with no row all fall through to origin_/name; each
  // file holds its own name as content so a mix-up shows.
  for (const std::string name : {"imported.jpg", "empty.jpg", "unknown.jpg"}) {
    write_file(origin_ / name, name);
    EXPECT_EQ(served(origin_download_handler(state_, name), name), name);
  }
}

TEST_F(Download, ThumbnailsComeFromCompressedByTheirOwnColumn) {
  record("IMG_0001.HEIC", "IMG_0001_c.jpg", "'2024-05'");
  // A decoy with the thumbnail's name in the origin month folder must not be served.
  write_file(origin_ / "2024-05" / "IMG_0001_c.jpg", "wrong tree");
  write_file(compressed_ / "2024-05" / "IMG_0001_c.jpg", "thumbnail");
  EXPECT_EQ(served(compressed_download_handler(state_, "IMG_0001_c.jpg"), "IMG_0001_c.jpg"),
            "thumbnail");
  // The original's name matches no row by the compressed column, so the compressed handler answers
  // 404 although the record exists.
  expect_not_found(compressed_download_handler(state_, "IMG_0001.HEIC"), "IMG_0001.HEIC");
}

// The month folder is found by the name as requested; the file by its last component.
TEST_F(Download, EncodedSeparatorsLookUpTheWholeNameAndServeTheLastComponent) {
  record("b.jpg", "b_c.jpg", "'2024-02'");
  write_file(origin_ / "2024-02" / "b.jpg", "month of b.jpg");
  write_file(origin_ / "b.jpg", "top-level b.jpg");
  // No row matches any whole request, so the month copy is skipped; each request ends in b.jpg and
  // gets the top-level file under that reduced name.
  for (const std::string requested : {"a/b.jpg", "a\\b.jpg", "../../b.jpg"})
    EXPECT_EQ(served(origin_download_handler(state_, requested), "b.jpg"), "top-level b.jpg")
        << requested;
  EXPECT_EQ(logs_.count("下载(流式): b.jpg (0.0 MB)"), 3u);
}

TEST_F(Download, NamesThatCouldLeaveTheFolderNameNoFile) {
  // Decoys: a file just outside origin, a file literally named like a drive-relative path, and a
  // file named by the part before the NUL.
  write_file(dir_ / "secret.jpg", "outside origin");
  write_file(origin_ / "C:secret.jpg", "drive-relative on the original platform");
  write_file(origin_ / "x", "a prefix of a NUL name");
  // The requests reduce to an empty name, a dot name, a drive-prefixed name or one holding NUL;
  // each must answer 404 with the reduced name in the warning and count no bytes.
  for (const std::string& requested :
       std::vector<std::string>{"", ".", "..", "a/", "a\\", "a/..", "..\\.", "C:secret.jpg",
                                "c:", "z:..", std::string("x\0y", 3)}) {
    SCOPED_TRACE(requested);
    // Clears the warnings of earlier rounds, since expect_not_found allows exactly one.
    logs_.clear();
    expect_not_found(origin_download_handler(state_, requested), last_path_component(requested));
  }
  EXPECT_EQ(downloaded(), 0u);
}

TEST_F(Download, MonthFolderFromTheDatabaseStaysInsideTheBase) {
  // A subdir of '..' would point the month lookup at dir_/secret.jpg, above origin; that file must
  // not be reached.
  record("secret.jpg", "secret_c.jpg", "'..'");
  record("nested.jpg", "nested_c.jpg", "'../origin'");
  write_file(dir_ / "secret.jpg", "outside origin");
  expect_not_found(origin_download_handler(state_, "secret.jpg"), "secret.jpg");
  // '../origin' would name origin itself; the top-level copy is what must come back.
  write_file(origin_ / "nested.jpg", "inside");
  EXPECT_EQ(served(origin_download_handler(state_, "nested.jpg"), "nested.jpg"), "inside");
}

TEST_F(Download, SymbolicLinksInsideTheBaseAreFollowed) {
  write_file(dir_ / "elsewhere" / "real.jpg", "linked bytes");
  // The link's target lies outside origin while the link itself sits inside; the target's 12 bytes
  // are served and counted.
  fs::create_symlink(dir_ / "elsewhere" / "real.jpg", origin_ / "link.jpg");
  EXPECT_EQ(served(origin_download_handler(state_, "link.jpg"), "link.jpg"), "linked bytes");
  EXPECT_EQ(downloaded(), 12u);
}

TEST_F(Download, WhatIsNotARegularFileIsCountedButNotServed) {
  fs::create_directories(origin_ / "folder.jpg");
  struct stat folder {};
  // The directory's size depends on the file system, so stat supplies the number the 404 still
  // adds to the counter.
  ASSERT_EQ(::stat((origin_ / "folder.jpg").c_str(), &folder), 0);
  expect_not_found(origin_download_handler(state_, "folder.jpg"), "folder.jpg");
  EXPECT_EQ(downloaded(), static_cast<std::uint64_t>(folder.st_size));

  // A FIFO would block an open for reading until a writer came; it must answer at once.
  ASSERT_EQ(::mkfifo((origin_ / "pipe.jpg").c_str(), 0600), 0);
  // Drops the directory's warning so only the FIFO's is checked.
  logs_.clear();
  expect_not_found(origin_download_handler(state_, "pipe.jpg"), "pipe.jpg");
}

TEST_F(Download, SizeIsLoggedInMegabytesWithOneDecimal) {
  // An empty file is still a 200 with an empty body, adding nothing to the counter.
  write_file(origin_ / "empty.jpg", "");
  EXPECT_EQ(served(origin_download_handler(state_, "empty.jpg"), "empty.jpg"), "");
  EXPECT_EQ(downloaded(), 0u);

  write_file(origin_ / "big.mov", "");
  // 1,572,864 bytes is 1.5 × 1,048,576, and the log reads 1.5 MB; a divisor of 1,000,000 would
  // round to 1.6.
  fs::resize_file(origin_ / "big.mov", 1'572'864);
  EXPECT_EQ(served(origin_download_handler(state_, "big.mov"), "big.mov").size(), 1'572'864u);
  EXPECT_EQ(downloaded(), 1'572'864u);
  EXPECT_EQ(
      logs_.messages(Level::info, log::target::server),
      (std::vector<std::string>{"下载(流式): empty.jpg (0.0 MB)", "下载(流式): big.mov (1.5 MB)"}));
}

TEST_F(Download, NameThatAHeaderCannotCarryIsServedUnderAnEncodedHeaderName) {
  const std::string name = "say \"hi\"\r\n\x7f.jpg";
  write_file(origin_ / name, "odd");
  const Reply reply = origin_download_handler(state_, name);
  EXPECT_EQ(reply.status, 200u);
  // The second header is the disposition: quote, CR LF and DEL are percent-encoded there, while
  // the file itself is opened under its raw name.
  EXPECT_EQ(reply.headers.at(1).value, R"(attachment; filename="say %22hi%22%0D%0A%7F.jpg")");
  EXPECT_EQ(read_all(reply), "odd");
  // The info record carries the raw name with its control characters escaped.
  EXPECT_EQ(logs_.count("下载(流式): " + log::escape_controls(name) + " (0.0 MB)"), 1u);
}

TEST_F(Download, FolderChangedWhileServingIsReadByTheNextRequest) {
  testing::TempDir other;
  write_file(store::tree::origin_path(other.path()) / "a.jpg", "other folder");
  // serve_as_is points state_ at the other folder without preparing it; the very next call reads
  // that folder's origin tree, and the failed lookup in its tableless database still leaves the
  // top-level file served.
  serve_as_is(state_, other.path());
  EXPECT_EQ(served(origin_download_handler(state_, "a.jpg"), "a.jpg"), "other folder");
  // Never prepared: opening its database left an empty file behind, without tables.
  EXPECT_EQ(fs::file_size(store::tree::database_path(other.path())), 0u);
}

}  // namespace
}  // namespace fennimo::server
