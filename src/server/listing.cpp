#include "server/listing.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "store/database.hpp"
#include "store/folder_tree.hpp"
#include "text/json_string.hpp"

namespace fennimo::server {

using http::json_reply;
using http::Reply;

namespace {

// The statement text is part of the behaviour down to its whitespace.
constexpr std::string_view list_files_sql =
    "SELECT id, origin_type, image_path, video_path, video_time, compressed, file_date\n"
    "             FROM files ORDER BY created_at DESC";
static_assert(list_files_sql.size() == 130);

// The record's keys as they stand on the wire, in ascending byte order as every JSON reply
// writes them, each with the selected column it holds.
struct RecordField {
  std::string_view key;
  int column;
};
constexpr std::array<RecordField, 7> record_fields = {{{"Id", 0},
                                                       {"compressed", 5},
                                                       {"fileDate", 6},
                                                       {"imagePath", 2},
                                                       {"originType", 1},
                                                       {"videoPath", 3},
                                                       {"videoTime", 4}}};
static_assert(std::ranges::is_sorted(record_fields, {}, &RecordField::key));

// Room for the next record. Fresh memory costs more to touch the first time than to write
// (16 us a 4 KiB page on the virtual machines measured: 80 ms for 100,000 records), so the body
// grows eightfold, which leaves little text to copy and touch again, up to a size where unused
// address space starts to matter, and beyond a few MiB into memory that asks for transparent
// huge pages. The old text is copied after the advice, so it lands in huge pages too.
constexpr std::size_t huge_page_size = std::size_t{2} * 1024 * 1024;
constexpr std::size_t record_room = std::size_t{64} * 1024;
constexpr std::size_t eightfold_below = std::size_t{64} * 1024 * 1024;

void make_room(std::string& body) {
  if (body.capacity() - body.size() >= record_room) return;
  const std::size_t factor = body.capacity() < eightfold_below ? 8 : 2;
  const std::size_t capacity = std::max(body.capacity() * factor, body.size() + record_room);
  if (capacity < 2 * huge_page_size) {
    body.reserve(capacity);
    return;
  }
  std::string bigger;
  bigger.reserve(capacity);
  // Only whole huge pages inside the buffer: round its start up and its end down.
  char* const start = bigger.data();
  const auto start_past = reinterpret_cast<std::uintptr_t>(start) % huge_page_size;
  char* const first = start_past == 0 ? start : start + (huge_page_size - start_past);
  char* const end = start + capacity;
  char* const last = end - reinterpret_cast<std::uintptr_t>(end) % huge_page_size;
  if (last > first) ::madvise(first, static_cast<std::size_t>(last - first), MADV_HUGEPAGE);
  bigger.append(body);
  body.swap(bigger);
}

// The success body, written record by record straight into the text: memory holds the growing
// text and one row. "code" < "fileList" in byte order.
Result<std::string> listing_body(const std::filesystem::path& db_path) {
  auto db = store::open_connection(db_path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto statement = store::prepare(db->get(), list_files_sql);
  if (!statement) return std::unexpected(std::move(statement.error()));

  constexpr std::string_view head = R"({"code":1,"fileList":[)";
  std::string body(head);
  std::array<std::string, record_fields.size()> row_text;
  for (;;) {
    auto row = store::step(statement->get());
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row == store::Step::done) break;
    // Every column is read, in column order, before any is written: the first bad one names
    // the failure.
    for (int column = 0; column < static_cast<int>(row_text.size()); ++column) {
      auto text = store::column_text(statement->get(), column);
      if (!text) return std::unexpected(std::move(text.error()));
      row_text[static_cast<std::size_t>(column)] = std::move(*text).value_or("");
    }
    make_room(body);
    body += body.size() > head.size() ? "," : "";
    char separator = '{';
    for (const auto& field : record_fields) {
      body += separator;
      separator = ',';
      body += '"';
      body += field.key;
      body += "\":";
      text::append_json_string(body, row_text[static_cast<std::size_t>(field.column)]);
    }
    body += '}';
  }
  body += "]}";
  return body;
}

}  // namespace

Reply data_handler(const ServerState& state) {
  const auto folder = current_backup_folder(state);
  const auto db_path = folder ? folder->database_path() : std::filesystem::path();
  Result<std::string> body = std::string();
  try {
    body = listing_body(db_path);
  } catch (const std::bad_alloc& e) {
    body = fail(e.what());
  }
  if (!body) {
    log::error(log::target::server, "获取数据失败: {}", body.error().message);
    return json_reply(200, {{"code", 1007}, {"error", "Failed to fetch data"}});
  }
  return Reply{200, {{"content-type", "application/json"}}, std::move(*body)};
}

http::OnBlockingPool data_route(const ServerState& state) {
  // The listing grows by a record an upload: the last one's size is close to the next one's.
  auto last_size = std::make_shared<std::atomic<std::size_t>>(first_listing_estimate);
  return {[state, last_size](const http::Request&) {
            Reply reply = data_handler(state);
            if (const auto* text = std::get_if<std::string>(&reply.body))
              last_size->store(text->size(), std::memory_order_relaxed);
            return reply;
          },
          [last_size] { return last_size->load(std::memory_order_relaxed); }};
}

}  // namespace fennimo::server
