#include "server/upload.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "platform/durable.hpp"
#include "platform/unique_fd.hpp"
#include "server/file_names.hpp"
#include "server/multipart.hpp"
#include "store/backup_folder.hpp"
#include "store/folder_tree.hpp"
#include "text/text_decode.hpp"

namespace fennimo::server {

using http::json_reply;
using http::Reply;
using http::text_reply;

namespace {

using log::target::server;
using store::PartKind;

// Deletes the temporary file when one is given; a failed deletion is of no consequence.
void remove_temp_upload(std::optional<store::ReceivedFile>& temp_file) noexcept {
  if (!temp_file) return;
  temp_file->fd.reset();
  (void)::unlink(temp_file->path.c_str());
  temp_file.reset();
}

// The text, or "-1" when there is none.
std::string field_or_minus_one(std::optional<std::string_view> value) {
  return value ? std::string(*value) : std::string("-1");
}

// The reply of every internal failure of the endpoint: 500 {"code":1006,"error":"Database
// update failed"}, whatever failed.
Reply db_failure_response() {
  return json_reply(500, {{"code", 1006}, {"error", "Database update failed"}});
}

std::int64_t nanoseconds_since_epoch() {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(since.count(), 0);
}

// The name of the next part named "file" of the process: ".upload_tmp_" N "_" S, N the
// nanoseconds since the epoch (0 before it), S the next value of a counter that the process's
// parts share, so that two parts that begin in the same nanosecond still get different
// temporary files.
std::string next_temp_upload_name() {
  static std::atomic<std::size_t> sequence{0};
  const std::size_t taken = sequence.fetch_add(1);
  return fmt::format("{}{}_{}", store::tree::temp_upload_prefix, nanoseconds_since_epoch(), taken);
}

constexpr std::string_view file_field = "file";
constexpr std::string_view text_fields[] = {"type",       "mediaType", "Id",
                                            "originType", "videoTime", "fileDate"};

struct TextField {
  std::string value;
  bool oversized = false;
};

enum class PartRole { file, text, ignored };

constexpr std::uint64_t writeback_step = std::uint64_t{8} * 1024 * 1024;

}  // namespace

struct UploadRequest {
  ServerState state;
  // Read once when the request begins: the temporary file, the staging folder and the commit
  // all use this folder, even when the user picks another one meanwhile.
  std::shared_ptr<store::BackupFolder> backup;
  multipart::Parser parser;
  bool reading = true;
  std::optional<Reply> ended;  // a failure that ended the request before validation

  PartRole role = PartRole::ignored;
  std::string part_name;
  std::optional<std::string> part_charset;
  TextField part_text;
  platform::UniqueFd part_file;
  std::filesystem::path part_file_path;
  std::uint64_t part_written = 0;       // bytes of the file part written so far
  std::uint64_t part_written_back = 0;  // of these, bytes whose write-back has been started

  std::map<std::string, TextField, std::less<>> fields;
  std::optional<std::string> file_name;
  // The last file part, written in full and still open: only the one that is kept is synced.
  std::optional<store::ReceivedFile> temp_file;
  unsigned file_parts = 0;

  UploadRequest(ServerState s, std::shared_ptr<store::BackupFolder> b, std::string_view boundary)
      : state(std::move(s)), backup(std::move(b)), parser(boundary) {}
};

namespace {

Reply rejection(int code, std::string_view text) {
  return json_reply(200, {{"code", code}, {"error", text}});
}

void discard_part_file(UploadRequest& r) {
  r.part_file.reset();
  std::error_code ignored;
  std::filesystem::remove(r.part_file_path, ignored);
  r.role = PartRole::ignored;
}

void end_request(UploadRequest& r, Reply reply) {
  r.ended = std::move(reply);
  r.reading = false;
  r.role = PartRole::ignored;
}

void begin_file_part(UploadRequest& r, std::optional<std::string> filename) {
  // Only the last file part is kept, so one request brings one file; a body of many is no
  // phone's, and each would cost a file on the disk.
  if (++r.file_parts > max_file_parts) {
    log::warn(server, "上传被拒：file 部分超过 {} 个", max_file_parts);
    remove_temp_upload(r.temp_file);
    end_request(r, rejection(1001, "No file part"));
    return;
  }
  r.file_name = std::move(filename);
  // An earlier file part is dropped unsynced: only the kept one has to reach the disk.
  remove_temp_upload(r.temp_file);
  r.part_file_path = r.backup->path() / next_temp_upload_name();
  auto created = r.state.calls.get().files.create(r.part_file_path);
  if (!created) {
    log::error(server, "创建临时文件失败: {}", os_error_text(created.error()));
    end_request(r, db_failure_response());
    return;
  }
  r.part_file = platform::UniqueFd(*created);
  r.role = PartRole::file;
  r.part_written = 0;
  r.part_written_back = 0;
}

void begin_part(UploadRequest& r, multipart::PartInfo info) {
  if (info.name == file_field) return begin_file_part(r, std::move(info.filename));
  if (std::ranges::find(text_fields, info.name) == std::end(text_fields)) {
    r.role = PartRole::ignored;  // read, never kept
    return;
  }
  r.role = PartRole::text;
  r.part_name = std::move(info.name);
  r.part_charset = std::move(info.charset);
  r.part_text = TextField{};
}

void part_data(UploadRequest& r, std::string_view bytes) {
  switch (r.role) {
    case PartRole::file: {
      r.state.bytes_uploaded->fetch_add(bytes.size(), std::memory_order_relaxed);
      if (auto written = r.state.calls.get().files.write(r.part_file.get(), bytes); !written) {
        log::error(server, "写入临时文件失败: {}", os_error_text(written.error()));
        discard_part_file(r);
        end_request(r, db_failure_response());
        return;
      }
      // The disk writes while the rest arrives, so the flush at the end has little left to do.
      r.part_written += bytes.size();
      if (r.part_written - r.part_written_back >= writeback_step) {
        platform::start_writeback(r.part_file.get(), r.part_written_back,
                                  r.part_written - r.part_written_back);
        r.part_written_back = r.part_written;
      }
      return;
    }
    case PartRole::text: {
      std::string& value = r.part_text.value;
      const std::size_t room = text_field_limit - value.size();
      if (bytes.size() > room) r.part_text.oversized = true;
      value.append(bytes.substr(0, std::min(room, bytes.size())));
      return;
    }
    case PartRole::ignored:
      return;
  }
}

void end_part(UploadRequest& r) {
  switch (r.role) {
    case PartRole::file:
      // Synced only if it is the one kept, when the store takes it over.
      r.temp_file = store::ReceivedFile{r.part_file_path, std::move(r.part_file)};
      break;
    case PartRole::text: {
      TextField field{text::decode_text(r.part_text.value, r.part_charset), r.part_text.oversized};
      r.fields.insert_or_assign(std::move(r.part_name), std::move(field));
      break;
    }
    case PartRole::ignored:
      break;
  }
  r.role = PartRole::ignored;
}

// The reader failed (malformed body, cut off, transport error). Inside the file part that ends
// the request; inside a text part the value is empty; between parts reading just stops.
void reading_failed(UploadRequest& r, const Error& error) {
  switch (r.role) {
    case PartRole::file:
      log::error(server, "读取上传文件失败: {}", error.message);
      discard_part_file(r);
      end_request(r, rejection(1001, "No file part"));
      return;
    case PartRole::text:
      r.fields.insert_or_assign(std::move(r.part_name), TextField{});
      break;
    case PartRole::ignored:
      break;
  }
  r.role = PartRole::ignored;
  r.reading = false;
}

std::optional<std::string_view> field(const UploadRequest& r, std::string_view name) {
  const auto found = r.fields.find(name);
  if (found == r.fields.end()) return std::nullopt;
  return found->second.value;
}

std::optional<PartKind> part_kind_of(std::string_view type, std::string_view media_type) {
  if (type == "2") return PartKind::cmp;
  if (type == "1" && media_type == "1") return PartKind::img;
  if (type == "1" && media_type == "2") return PartKind::vid;
  return std::nullopt;
}

Reply reject(UploadRequest& r, int code, std::string_view text) {
  remove_temp_upload(r.temp_file);
  return rejection(code, text);
}

Reply validate_and_stage(UploadRequest& r) {
  for (const auto& [name, value] : r.fields) {
    if (value.oversized) {
      log::warn(server, "上传被拒：文本字段超过 {} 字节, field={}", text_field_limit, name);
      return reject(r, 1001, "No file part");
    }
  }

  const auto type = field(r, "type");
  if (!type || *type == "-1") {
    log::warn(server, "上传被拒：缺少 type 字段");
    return reject(r, 1004, "type not allowed temp");
  }
  const auto media_type = field(r, "mediaType");
  if (!media_type || *media_type == "-1") {
    log::warn(server, "上传被拒：缺少 mediaType 字段");
    return reject(r, 1005, "mediaType not allowed temp");
  }
  std::string origin_type = field_or_minus_one(field(r, "originType"));
  std::string video_time = field_or_minus_one(field(r, "videoTime"));
  std::optional<std::string> file_date;
  if (const auto date = field(r, "fileDate"); date && !date->empty()) file_date = *date;

  const std::string id(field(r, "Id").value_or(""));
  if (id.empty()) {
    log::warn(server, "上传被拒：缺少 Id 字段");
    return reject(r, 1003, "Id not allowed temp");
  }
  if (!r.file_name) {
    log::warn(server, "上传被拒：无文件部分 (No file part), id={}", id);
    return reject(r, 1001, "No file part");
  }
  const std::string& raw_name = *r.file_name;
  if (raw_name.empty()) {
    log::warn(server, "上传被拒：未选择文件 (空文件名), id={}", id);
    return reject(r, 1002, "No selected file");
  }
  if (!is_allowed_media_extension(raw_name)) {
    log::warn(server, "上传被拒：文件类型不允许, id={}, filename={}", id, raw_name);
    return reject(r, 1003, "File type not allowed");
  }
  // A longer name could be staged but never placed: every attempt of its set would fail.
  std::string stored_name = store::stored_file_name(sanitize_filename(raw_name));
  const auto kind = part_kind_of(*type, *media_type);
  if (!kind) {
    log::warn(server, "上传被拒：type/mediaType 组合不合法, id={}, type={}, mediaType={}", id,
              *type, *media_type);
    return reject(r, 1005, "mediaType not allowed temp");
  }

  log::debug(server, "收到上传 part: id={}, part={}, filename={}", id, store::part_kind_name(*kind),
             stored_name);

  if (!r.temp_file) return reject(r, 1001, "No file part");
  const store::UploadPart part{
      id, *kind, std::move(origin_type), stored_name, std::move(video_time), std::move(file_date)};
  auto staged = r.backup->stage_part(std::move(*r.temp_file), part);
  r.temp_file.reset();
  if (!staged) {
    const auto& error = staged.error().error;
    switch (staged.error().step) {
      case store::StageStep::flush:
        log::error(server, "flush 临时文件失败: {}", os_error_text(error));
        break;
      case store::StageStep::staging_folder:
        log::error(server, "创建暂存目录失败: {}", os_error_text(error));
        break;
      case store::StageStep::move:
        log::error(server, "移动到暂存失败: {}", os_error_text(error));
        break;
      case store::StageStep::commit:
        log::error(server, "暂存/落表失败: id={}: {}", id, error.message);
        break;
    }
    return db_failure_response();
  }
  stored_name = std::move(*staged);
  return json_reply(
      200, {{"code", 1}, {"filename", stored_name}, {"message", "File uploaded successfully"}});
}
}  // namespace

std::expected<std::unique_ptr<Upload>, Reply> Upload::begin(const ServerState& state,
                                                            std::string_view content_type) {
  const auto boundary = multipart::boundary_from_content_type(content_type);
  if (!boundary) {
    return std::unexpected(text_reply(400, "text/plain; charset=utf-8",
                                      "Invalid `boundary` for `multipart/form-data` request"));
  }
  auto backup = current_backup_folder(state);
  if (!backup) return std::unexpected(db_failure_response());
  auto request = std::make_unique<UploadRequest>(state, std::move(backup), *boundary);
  std::error_code error;
  std::filesystem::create_directories(request->backup->path(), error);
  if (error) {
    log::error(server, "创建目录失败: {}", os_error_text(error));
    return std::unexpected(db_failure_response());
  }
  return std::make_unique<Upload>(std::move(request));
}

Upload::Upload(std::unique_ptr<UploadRequest> request) : request_(std::move(request)) {}

Upload::~Upload() {
  if (request_->role == PartRole::file) discard_part_file(*request_);
  remove_temp_upload(request_->temp_file);
}

bool Upload::feed(std::string_view bytes) {
  UploadRequest& request = *request_;
  while (request.reading) {
    multipart::Event event = request.parser.next(bytes);
    if (std::holds_alternative<multipart::NeedMore>(event)) break;
    if (auto* begin = std::get_if<multipart::PartBegin>(&event)) {
      begin_part(request, std::move(begin->part));
    } else if (auto* data = std::get_if<multipart::PartData>(&event)) {
      part_data(request, data->bytes);
    } else if (std::holds_alternative<multipart::PartEnd>(event)) {
      end_part(request);
    } else if (std::holds_alternative<multipart::BodyComplete>(event)) {
      request.reading = false;
    } else if (auto* failure = std::get_if<multipart::Failure>(&event)) {
      reading_failed(request, failure->error);
    }
  }
  return !request.ended.has_value();
}

void Upload::end(std::optional<Error> read_error) {
  UploadRequest& request = *request_;
  if (request.reading) {
    if (read_error) {
      reading_failed(request, *read_error);
    } else if (auto finished = request.parser.finish(); !finished) {
      reading_failed(request, finished.error());
    }
    request.reading = false;
  }
}

Reply Upload::internal_failure() const {
  return db_failure_response();
}

Reply Upload::finish() {
  if (request_->ended) return *std::move(request_->ended);
  return validate_and_stage(*request_);
}

}  // namespace fennimo::server
