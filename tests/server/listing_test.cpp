/*
 * Tests data_handler, which lists every row of the files table as one JSON document. The
 * DataHandler fixture opens a prepared database in a temporary folder and builds a ServerState
 * over it; insert adds raw SQL value tuples, and body calls the handler, checks the 200 status and
 * single content-type header, and returns the text. Tests compare that text byte for byte:
 * ordering, NULL handling, escaping, very large listings, and the error body for a missing folder,
 * a missing database or an unreadable column.
 */
#include "server/listing.hpp"

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "support/log_capture.hpp"
#include "support/platform_calls.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::server {
namespace {

using http::json_text;
using http::Reply;
using log::Level;

// The exact body every failed listing returns, still under status 200.
constexpr std::string_view fetch_failed = R"({"code":1007,"error":"Failed to fetch data"})";

class DataHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::open_database(db_, testing::on_volume("ext4")));
    // Drops records from opening the database so only the handler's records are checked.
    logs_.clear();
  }
  // values is raw SQL, one or more parenthesized tuples in the column order listed.
  void insert(const std::string& values) {
    testing::execute(db_,
                     "INSERT INTO files (id, origin_type, image_path, video_path, video_time, "
                     "compressed, created_at, file_date, subdir) VALUES " +
                         values);
  }
  // Each call runs the handler afresh against the current table.
  std::string body() {
    const Reply reply = data_handler(state_);
    EXPECT_EQ(reply.status, 200u);
    check_headers(reply);
    return std::get<std::string>(reply.body);
  }
  // Exactly one header, content-type application/json, on success and on failure alike.
  static void check_headers(const Reply& reply) {
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0].name, "content-type");
    EXPECT_EQ(reply.headers[0].value, "application/json");
  }

  testing::TempDir dir_;
  std::filesystem::path db_ = store::tree::database_path(dir_.path());
  ServerState state_ = make_server_state(dir_.path(), platform::system_calls());
  testing::LogCapture logs_;
};

TEST_F(DataHandler, EmptyTable) {
  EXPECT_EQ(body(), R"({"code":1,"fileList":[]})");
}

// NULL in video_path, video_time, compressed and file_date each becomes "", and subdir and
// created_at never appear.
TEST_F(DataHandler, NullColumnsAreEmptyTextAndKeysStandInByteOrder) {
  insert("('set-1', '1', 'IMG_1.HEIC', NULL, NULL, NULL, '2024-05-01 10:00:00', NULL, '2024-05')");
  EXPECT_EQ(body(),
            R"({"code":1,"fileList":[{"Id":"set-1","compressed":"","fileDate":"","imagePath":)"
            R"("IMG_1.HEIC","originType":"1","videoPath":"","videoTime":""}]})");
}

TEST_F(DataHandler, NewestFirstWithEveryColumnAndJsonEscapes) {
  insert(
      "('old', '3', 'a.jpg', 'a.mov', '2.5', 'a_c.jpg', '2024-05-01 10:00:00', '1714557600', "
      "'2024-05'), "
      "('new', '2', NULL, 'say \"hi\"\tв.mov', '-1', 'b.jpg', '2024-05-01 10:00:01', NULL, "
      "NULL)");
  // The quote and tab are escaped and the Cyrillic letter is kept as raw UTF-8.
  EXPECT_EQ(body(),
            R"({"code":1,"fileList":[)"
            R"({"Id":"new","compressed":"b.jpg","fileDate":"","imagePath":"","originType":"2",)"
            R"("videoPath":"say \"hi\"\tв.mov","videoTime":"-1"},)"
            R"({"Id":"old","compressed":"a_c.jpg","fileDate":"1714557600","imagePath":"a.jpg",)"
            R"("originType":"3","videoPath":"a.mov","videoTime":"2.5"}]})");
  // A successful listing writes no log records at all.
  EXPECT_TRUE(logs_.records().empty());
}

// The body is written straight into its text; it must keep the bytes of the document writer
// for every text a column may hold, NULL and empty included.
TEST_F(DataHandler, RecordsKeepTheBytesOfTheDocumentWriter) {
  using namespace std::string_literals;
  // All 32 control bytes, 0x00 through 0x1f, in one text.
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  const std::vector<std::optional<std::string>> texts = {
      std::nullopt,
      "",
      controls,
      "a\0b"s,
      "say \"hi\" C:\\x\\",
      "del\x7f/",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "照片 \xf0\x9f\x98\x80\xf4\x8f\xbf\xbf.jpg"};
  // Writes each text as a hex blob cast to TEXT, so every byte, NUL and controls included, reaches
  // the column unchanged; NULL stays NULL.
  const auto sql_text = [](const std::optional<std::string>& text) {
    if (!text) return std::string("NULL");
    std::string hex;
    for (const unsigned char c : *text) hex += fmt::format("{:02x}", c);
    return "CAST(x'" + hex + "' AS TEXT)";
  };
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string value = sql_text(texts[i]);
    // Newest first: the later rows are the older ones.
    insert(fmt::format("({0}, {0}, {0}, {0}, {0}, {0}, '2024-05-01 10:00:{1:02}', {0}, NULL)",
                       value, texts.size() - i));
    const std::string listed = texts[i].value_or("");
    list.push_back({{"Id", listed},
                    {"originType", listed},
                    {"imagePath", listed},
                    {"videoPath", listed},
                    {"videoTime", listed},
                    {"compressed", listed},
                    {"fileDate", listed}});
  }
  // The expected text comes from the JSON library's own writer through json_text, so the handler
  // must match its escaping exactly.
  EXPECT_EQ(body(), json_text({{"code", 1}, {"fileList", list}}));
}

// A listing of megabytes moves to ever larger buffers while it is written; no record may be
// lost, cut or doubled on the way.
TEST_F(DataHandler, ListingOfMegabytesKeepsEveryRecord) {
  // 40,000 rows with created_at one second apart, so the descending order is unique; every 7th row
  // has a NULL compressed and the rest hold a quote and a backslash to escape.
  testing::execute(db_, R"(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 40000)
    INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed,
                       created_at, file_date, subdir)
    SELECT printf('set-%05d', i), '3', printf('IMG_%05d.HEIC', i), printf('IMG_%05d.MOV', i),
           '2.5', CASE WHEN i % 7 = 0 THEN NULL ELSE printf('%05d_c"\.jpg', i) END,
           datetime(1700000000 + i, 'unixepoch'), CAST(1700000000 + i AS TEXT), '2023-11'
    FROM n)");
  nlohmann::json list = nlohmann::json::array();
  // The expected list is read back in the handler's order, with a NULL compressed as "".
  for (const auto& row : testing::query(db_,
                                        "SELECT id, origin_type, image_path, video_path, "
                                        "video_time, compressed, file_date FROM files "
                                        "ORDER BY created_at DESC")) {
    list.push_back({{"Id", *row[0]},
                    {"originType", *row[1]},
                    {"imagePath", *row[2]},
                    {"videoPath", *row[3]},
                    {"videoTime", *row[4]},
                    {"compressed", row[5].value_or("")},
                    {"fileDate", *row[6]}});
  }
  const std::string expected = json_text({{"code", 1}, {"fileList", list}});
  // 6u << 20 is 6 MiB; the check guarantees the text is large enough to outgrow the buffers
  // several times.
  ASSERT_GT(expected.size(), 6u << 20);
  EXPECT_EQ(body(), expected);
}

TEST_F(DataHandler, MissingDatabaseFailsAndLeavesAnEmptyFile) {
  testing::TempDir fresh;
  // serve_as_is switches to a fresh folder that holds no database yet.
  serve_as_is(state_, fresh.path());
  EXPECT_EQ(body(), fetch_failed);
  EXPECT_EQ(logs_.messages(Level::error, log::target::server),
            std::vector<std::string>{"获取数据失败: no such table: files"});
  const auto db = store::tree::database_path(fresh.path());
  ASSERT_TRUE(std::filesystem::exists(db));
  // The open created the file but no tables, so the query failed on the missing table.
  EXPECT_EQ(std::filesystem::file_size(db), 0u);
}

TEST_F(DataHandler, FolderThatCannotHoldADatabaseFails) {
  // The folder does not exist, so the database file cannot even be created.
  serve_as_is(state_, dir_ / "no" / "such" / "folder");
  EXPECT_EQ(body(), fetch_failed);
  EXPECT_EQ(logs_.messages(Level::error, log::target::server),
            std::vector<std::string>{"获取数据失败: unable to open database file"});
}

// One bad value anywhere drops the whole list, even rows that were already read.
TEST_F(DataHandler, ColumnThatIsNotTextDropsTheList) {
  struct Case {
    std::string row;
    std::string message;
  };
  // Index 5 is compressed, holding a blob, and index 2 is image_path, holding bytes that are not
  // valid UTF-8.
  const std::vector<Case> cases = {
      {"('b', '1', 'b.jpg', NULL, NULL, x'00ff', '2024-01-01 00:00:00', NULL, NULL)",
       "获取数据失败: Invalid column type at index: 5, expected text"},
      {"('b', '1', CAST(x'ff41' AS TEXT), NULL, NULL, NULL, '2024-01-01 00:00:00', NULL, NULL)",
       "获取数据失败: Invalid UTF-8 text at column index: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    testing::execute(db_, "DELETE FROM files");
    // Row 'a' is newer, so it is read before the bad row and is dropped along with it.
    insert("('a', '1', 'a.jpg', NULL, NULL, NULL, '2025-01-01 00:00:00', NULL, NULL)");
    insert(c.row);
    // Each case must log exactly its one error, so earlier records are dropped.
    logs_.clear();
    EXPECT_EQ(body(), fetch_failed);
    EXPECT_EQ(logs_.messages(Level::error, log::target::server),
              std::vector<std::string>{c.message});
  }
}

}  // namespace
}  // namespace fennimo::server
