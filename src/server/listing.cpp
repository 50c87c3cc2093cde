#include "server/listing.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "base/log.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"

namespace fennimo::server {
namespace {

// The statement text is part of the behaviour down to its whitespace.
constexpr std::string_view list_files_sql =
    "SELECT id, origin_type, image_path, video_path, video_time, compressed, file_date\n"
    "             FROM files ORDER BY created_at DESC";
static_assert(list_files_sql.size() == 130);

// Wire key of each selected column, in column order.
constexpr std::array<const char*, 7> record_keys = {
    "Id", "originType", "imagePath", "videoPath", "videoTime", "compressed", "fileDate"};

// The success body. Each record is serialised on its own, so memory holds the growing text and
// one record rather than a document of the whole table. "code" < "fileList" in byte order, as
// every JSON reply writes its keys.
Result<std::string> listing_body(const std::filesystem::path& db_path) {
  auto db = store::open_connection(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto statement = store::prepare(db->get(), list_files_sql);
  if (!statement) return std::unexpected(std::move(statement.error()));

  constexpr std::string_view head = R"({"code":1,"fileList":[)";
  std::string body(head);
  nlohmann::json record = nlohmann::json::object();
  for (;;) {
    auto row = store::step(statement->get());
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row == store::Step::done) break;
    for (int column = 0; column < static_cast<int>(record_keys.size()); ++column) {
      auto text = store::column_text(statement->get(), column);
      if (!text) return std::unexpected(std::move(text.error()));
      record[record_keys[static_cast<std::size_t>(column)]] = std::move(*text).value_or("");
    }
    if (body.size() > head.size()) body += ',';
    body += json_text(record);
  }
  body += "]}";
  return body;
}

}  // namespace

Reply data_handler(const ServerState& state) {
  auto body = listing_body(store::tree::database_path(current_folder(state)));
  if (!body) {
    log::error(log::target::server, "获取数据失败: {}", body.error().message);
    return json_reply(200, {{"code", 1007}, {"error", "Failed to fetch data"}});
  }
  return Reply{200, {{"content-type", "application/json"}}, std::move(*body)};
}

}  // namespace fennimo::server
