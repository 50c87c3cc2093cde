// The upload endpoint driven the way the connection drives it: route, body pieces, finish.

#include "server/upload.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "store/folder_tree.hpp"
#include "store/preparation.hpp"
#include "store/upload_part.hpp"
#include "support/log_capture.hpp"
#include "support/multipart_body.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_files.hpp"

namespace fennimo::server {
namespace {

using log::Level;
using log::target::server;
namespace tree = store::tree;

// The same boundary appears in `content_type`, so `Upload::begin` parses the boundary that
// `form_body` writes between parts; if the two drifted apart, every body would fail to parse.
constexpr std::string_view boundary = "fennimo-test-boundary";
constexpr std::string_view content_type = "multipart/form-data; boundary=fennimo-test-boundary";

using http::Reply;
using testing::FormPart;

std::string form_body(const std::vector<FormPart>& parts) {
  // Every body built in this test uses the single `boundary` above. Only the parts differ between
  // bodies.
  return testing::form_body(boundary, parts);
}

FormPart text(std::string name, std::string value) {
  return testing::text_part(std::move(name), std::move(value));
}
FormPart file(std::optional<std::string> filename, std::string data) {
  return testing::file_part(std::move(filename), std::move(data));
}

// The fields of an image part of an image-only set, then its file.
std::vector<FormPart> image_part(std::optional<std::string> filename = "IMG_0001.HEIC") {
  // The text fields come before the file part, so they have all arrived when the file part starts.
  // Tests reach the file part through `parts.back()` because it is always last here.
  return {text("type", "1"), text("mediaType", "1"), text("Id", "set-1"), text("originType", "1"),
          file(std::move(filename), "image bytes")};
}

// The staging folder's name for the part recorded as `staged_name` of the set.
std::string staged_as(std::string_view staged_name, std::string_view set_id = "set-1") {
  // Two sets that stage the same name land in different files, because the set id is part of the
  // staging name. The "Id -1 passes" case depends on this.
  return store::staged_file_name(set_id, staged_name);
}

Reply finish(Upload& upload, std::optional<Error> read_error = std::nullopt) {
  // `end` has to be called before `finish`. A `nullopt` `read_error` means the reader reached the
  // end of the body without a transport error.
  upload.end(std::move(read_error));
  return upload.finish();
}

std::string body_of(const Reply& reply) {
  // `std::get` throws if the reply holds some other body alternative, and that fails the test
  // instead of comparing garbage.
  return std::get<std::string>(reply.body);
}

std::string content_type_of(const Reply& reply) {
  // Header names are matched exactly in lower case. An empty string means the header is absent.
  for (const auto& h : reply.headers)
    if (h.name == "content-type") return h.value;
  return {};
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `SetUp` prepares the folder tree in `dir_` before each test. An `ASSERT` here aborts the
    // test before any upload runs against an unprepared folder.
    ASSERT_TRUE(store::prepare_for_service(dir_.path(), platform::system_calls()));
  }

  std::unique_ptr<Upload> begin() {
    // A rejected content type is recorded as a test failure, and the test gets `nullptr`, so a
    // later dereference crashes at this point instead of misleading.
    auto request = Upload::begin(state_, content_type);
    EXPECT_TRUE(request.has_value());
    return request ? std::move(*request) : nullptr;
  }

  // The body in pieces of `piece` bytes, then its end.
  Reply upload(std::string_view body, std::size_t piece = 1 << 20,
               std::optional<Error> read_error = std::nullopt) {
    auto request = Upload::begin(state_, content_type);
    // A rejected request returns its error reply directly, and nothing is fed.
    if (!request) return std::move(request.error());
    // `substr` clamps the last piece to the bytes left. For example, a 10-byte body with `piece` 3
    // is fed as 3, 3, 3, 1.
    for (std::size_t at = 0; at < body.size(); at += piece)
      (*request)->feed(body.substr(at, piece));
    return finish(**request, std::move(read_error));
  }

  std::vector<std::string> temp_files() const {
    // These are the temporary files in the folder that `state_` currently serves, which
    // `serve_as_is` can change.
    return testing::temp_files(current_folder(state_));
  }
  std::vector<std::string> staged_files() const {
    std::vector<std::string> names;
    for (const auto& entry :
         std::filesystem::directory_iterator(tree::staging_path(current_folder(state_))))
      names.push_back(entry.path().filename().string());
    // The names are sorted so comparisons do not depend on directory iteration order.
    std::ranges::sort(names);
    return names;
  }
  // The counter is shared through `state_`, so it accumulates across every request in a test
  // unless a test resets it.
  std::uint64_t uploaded() const { return state_.bytes_uploaded->load(); }

  testing::LogCapture log_;
  testing::TempDir dir_;
  // Members are initialised in declaration order, and this initialiser uses `dir_.path()`. So
  // `dir_` must stay declared before `state_`.
  ServerState state_ = make_server_state(dir_.path(), platform::system_calls());
};

constexpr std::string_view reply_1001 = R"({"code":1001,"error":"No file part"})";
constexpr std::string_view reply_1006 = R"({"code":1006,"error":"Database update failed"})";

TEST_F(UploadTest, ValidationTableInItsOrder) {
  struct Case {
    std::string what;
    std::vector<FormPart> parts;
    std::string reply;
    std::string warn;  // empty: accepted
    std::vector<std::string> staged;
  };
  // `with` drops every part named `name`, then puts the new value, if any, at the front. The front
  // keeps it ahead of the file part, and `nullopt` leaves the field absent.
  auto with = [](std::vector<FormPart> parts, const std::string& name,
                 std::optional<std::string> value) {
    std::erase_if(parts, [&](const FormPart& p) { return p.name == name; });
    if (value) parts.insert(parts.begin(), text(name, *value));
    return parts;
  };
  const std::string ok_image =
      R"({"code":1,"filename":"IMG_0001.HEIC","message":"File uploaded successfully"})";
  // The cases also fix the order of the checks. With both `type` and `Id` missing, the `type`
  // rejection wins, and `mediaType` is checked before `Id`. Field names are case-sensitive, and -1
  // is refused for `type` and `mediaType` but not for `Id`. `type` is compared as text, so "01"
  // and "" fail the combination check. The staged prefix (img, cmp, vid) follows `type` and
  // `mediaType`, not the file extension.
  const std::vector<Case> cases = {
      {"accepted image", image_part(), ok_image, "", {staged_as("img_IMG_0001.HEIC")}},
      {"type and Id absent: type first",
       with(with(image_part(), "type", std::nullopt), "Id", std::nullopt),
       R"({"code":1004,"error":"type not allowed temp"})",
       "上传被拒：缺少 type 字段",
       {}},
      {"type -1",
       with(image_part(), "type", "-1"),
       R"({"code":1004,"error":"type not allowed temp"})",
       "上传被拒：缺少 type 字段",
       {}},
      {"mediaType absent before Id absent",
       with(with(image_part(), "mediaType", std::nullopt), "Id", std::nullopt),
       R"({"code":1005,"error":"mediaType not allowed temp"})",
       "上传被拒：缺少 mediaType 字段",
       {}},
      {"mediaType -1",
       with(image_part(), "mediaType", "-1"),
       R"({"code":1005,"error":"mediaType not allowed temp"})",
       "上传被拒：缺少 mediaType 字段",
       {}},
      {"Id absent (a lower-case id is another name)",
       with(with(image_part(), "Id", std::nullopt), "id", "set-1"),
       R"({"code":1003,"error":"Id not allowed temp"})",
       "上传被拒：缺少 Id 字段",
       {}},
      {"Id empty",
       with(image_part(), "Id", ""),
       R"({"code":1003,"error":"Id not allowed temp"})",
       "上传被拒：缺少 Id 字段",
       {}},
      {"Id -1 passes",
       with(image_part(), "Id", "-1"),
       ok_image,
       "",
       {staged_as("img_IMG_0001.HEIC", "-1")}},
      {"only text fields",
       with(image_part(), "file", std::nullopt),
       std::string(reply_1001),
       "上传被拒：无文件部分 (No file part), id=set-1",
       {}},
      {"file part without a file name",
       image_part(std::nullopt),
       std::string(reply_1001),
       "上传被拒：无文件部分 (No file part), id=set-1",
       {}},
      {"empty file name",
       image_part(""),
       R"({"code":1002,"error":"No selected file"})",
       "上传被拒：未选择文件 (空文件名), id=set-1",
       {}},
      {"extension in a directory part",
       image_part("a.jpg/readme"),
       R"({"code":1003,"error":"File type not allowed"})",
       "上传被拒：文件类型不允许, id=set-1, filename=a.jpg/readme",
       {}},
      {"type 1 with mediaType 3",
       with(image_part(), "mediaType", "3"),
       R"({"code":1005,"error":"mediaType not allowed temp"})",
       "上传被拒：type/mediaType 组合不合法, id=set-1, type=1, mediaType=3",
       {}},
      {"type empty",
       with(image_part(), "type", ""),
       R"({"code":1005,"error":"mediaType not allowed temp"})",
       "上传被拒：type/mediaType 组合不合法, id=set-1, type=, mediaType=1",
       {}},
      {"type 01",
       with(image_part(), "type", "01"),
       R"({"code":1005,"error":"mediaType not allowed temp"})",
       "上传被拒：type/mediaType 组合不合法, id=set-1, type=01, mediaType=1",
       {}},
      {"type 2 with any mediaType is a thumbnail",
       with(with(image_part(), "type", "2"), "mediaType", "7"),
       ok_image,
       "",
       {staged_as("cmp_IMG_0001.HEIC")}},
      {"type 1 mediaType 2 is a video",
       with(image_part(), "mediaType", "2"),
       ok_image,
       "",
       {staged_as("vid_IMG_0001.HEIC")}},
      {"the extension never decides the kind",
       image_part("clip.mov"),
       R"({"code":1,"filename":"clip.mov","message":"File uploaded successfully"})",
       "",
       {staged_as("img_clip.mov")}},
      {"a sanitised name",
       image_part("\xE7\x85\xA7\xE7\x89\x87 1.JPG"),
       R"({"code":1,"filename":"___1.JPG","message":"File uploaded successfully"})",
       "",
       {staged_as("img____1.JPG")}},
      {"the last of two same names counts",
       [&] {
         auto p = image_part();
         // The refused value comes first and the valid `type` from `image_part` comes later. An
         // accepted reply therefore shows that the last value of a repeated name wins.
         p.insert(p.begin(), text("type", "-1"));
         return p;
       }(),
       ok_image,
       "",
       {staged_as("img_IMG_0001.HEIC")}},
  };
  // `serve_as_is` changes the folder in `state_`. The fixture's own folder is kept so it can be
  // put back after the loop.
  const auto original_folder = current_folder(state_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case also keeps an earlier case's staged part from joining this one's
    // set.
    testing::TempDir folder;  // each case its own set
    ASSERT_TRUE(store::prepare_for_service(folder.path(), platform::system_calls()));
    serve_as_is(state_, folder.path());
    // Only this case's log lines are compared below.
    log_.clear();
    const Reply reply = upload(form_body(c.parts));
    EXPECT_EQ(body_of(reply), c.reply);
    // Rejections are still HTTP 200 with a JSON body. The outcome is carried by the `code` field.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(content_type_of(reply), "application/json");
    const auto warns = log_.messages(Level::warn, server);
    // A rejected case logs exactly its one warning, and an accepted case logs none.
    EXPECT_EQ(warns, c.warn.empty() ? std::vector<std::string>{} : std::vector{c.warn});
    EXPECT_TRUE(log_.messages(Level::error, server).empty());
    // Whatever the outcome, no temporary file is left behind in the served folder.
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    EXPECT_EQ(staged_files(), c.staged);
  }
  // Each case's `TempDir` has been deleted by now, so the fixture's folder is restored for the
  // rest of the test.
  serve_as_is(state_, original_folder);
}

TEST_F(UploadTest, AcceptedPartIsStagedRecordedAndLogged) {
  // The directory part of the client's file name is dropped, as the reply and the staged name
  // show.
  auto parts = image_part("DCIM/IMG_0001.HEIC");
  parts.push_back(text("fileDate", "1700000000"));
  parts.push_back(text("videoTime", "3.5"));
  parts.push_back(text("unknown", "ignored"));
  // Pieces of 7 bytes cut through headers, boundaries and values many times over.
  const Reply reply = upload(form_body(parts), 7);
  EXPECT_EQ(body_of(reply),
            R"({"code":1,"filename":"IMG_0001.HEIC","message":"File uploaded successfully"})");
  EXPECT_EQ(testing::read_file(tree::staging_path(dir_.path()) / staged_as("img_IMG_0001.HEIC")),
            "image bytes");
  // `front` is the first debug line logged for the part.
  EXPECT_EQ(log_.messages(Level::debug, server).front(),
            "收到上传 part: id=set-1, part=img, filename=IMG_0001.HEIC");
  const auto rows = testing::query(tree::database_path(dir_.path()),
                                   "SELECT id, origin_type, image_name, video_time, file_date "
                                   "FROM staging");
  ASSERT_EQ(rows.size(), 1u);
  // `video_time` stays NULL for an image part even though `videoTime` was sent. In the charset
  // test, a video part does record it.
  EXPECT_EQ(rows[0], (testing::Row{"set-1", "1", "img_IMG_0001.HEIC", std::nullopt, "1700000000"}));
  // Only the file data counts (11 bytes), not the headers or text fields of the form.
  EXPECT_EQ(uploaded(), std::string("image bytes").size());
}

TEST_F(UploadTest, CompleteSetOfTwoPartsIsCommitted) {
  auto image = image_part();
  image.push_back(text("fileDate", "1700000000"));
  // The image part alone is staged and waits for its thumbnail.
  ASSERT_EQ(upload(form_body(image)).status, 200u);
  auto thumbnail = image;
  // The copied fields keep the same `Id` and `fileDate`. `type` and the file are replaced, and the
  // new file is appended so it stays last.
  std::erase_if(thumbnail, [](const FormPart& p) { return p.name == "type" || p.name == "file"; });
  thumbnail.push_back(text("type", "2"));
  thumbnail.push_back(file("IMG_0001.JPG", "thumb"));
  EXPECT_EQ(body_of(upload(form_body(thumbnail))),
            R"({"code":1,"filename":"IMG_0001.JPG","message":"File uploaded successfully"})");
  // The second part completes the set. Both files move out of staging into a month folder, which
  // this `fileDate` puts under "2023-11".
  EXPECT_EQ(testing::read_file(dir_ / "origin/2023-11/IMG_0001.HEIC"), "image bytes");
  EXPECT_EQ(testing::read_file(dir_ / "compressed/2023-11/IMG_0001.JPG"), "thumb");
  const auto rows = testing::query(tree::database_path(dir_.path()),
                                   "SELECT id, image_path, compressed, subdir FROM files");
  EXPECT_EQ(rows,
            (std::vector<testing::Row>{{"set-1", "IMG_0001.HEIC", "IMG_0001.JPG", "2023-11"}}));
}

TEST_F(UploadTest, CharsetLabelledTextFieldsAreDecoded) {
  // A video part, so that the video time is recorded too.
  std::vector<FormPart> parts = {
      text("type", "1"),
      text("mediaType", "2"),
      {"Id", {}, "caf\xE9", "Content-Type: text/plain; charset=latin1\r\n"},
      {"videoTime",
       {},
       "\xEF\xBB\xBF"
       "12",
       "Content-Type: text/plain; charset=gbk\r\n"},
      file("clip.mov", "video")};
  ASSERT_EQ(upload(form_body(parts)).status, 200u);
  // The latin1 byte is re-encoded as its two UTF-8 bytes. In the gbk field, the leading byte order
  // mark is stripped and only "12" is stored.
  EXPECT_EQ(testing::query(tree::database_path(dir_.path()), "SELECT id, video_time FROM staging"),
            (std::vector<testing::Row>{{"caf\xC3\xA9", "12"}}));
}

TEST_F(UploadTest, TempFileNameCounterAndByteCountGrowPerChunk) {
  const std::string data(100'000, 'd');
  const std::string body =
      form_body({text("type", "1"), text("mediaType", "1"), text("Id", "s"), file("a.jpg", data)});
  // `data_at` is where the file data starts inside the body.
  const std::size_t data_at = body.find(data);
  const auto before = std::chrono::system_clock::now();
  auto request = begin();
  // The file part's headers and the first 10 data bytes arrive. The temporary file already exists
  // and holds those bytes, and the counter grows per chunk, not at the end.
  request->feed(std::string_view(body).substr(0, data_at + 10));
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(uploaded(), 10u);

  const auto temps = temp_files();
  ASSERT_EQ(temps.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(temps[0], match, std::regex(R"(\.upload_tmp_([1-9][0-9]*)_([0-9]+))")));
  const std::size_t sequence = std::stoull(match[2].str());
  const auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  // The timestamp is taken during `feed`, so it falls between `before` and `after`.
  EXPECT_GE(std::stoll(match[1].str()), ns(before));
  EXPECT_LE(std::stoll(match[1].str()), ns(after));
  EXPECT_EQ(testing::read_file(dir_ / temps[0]), data.substr(0, 10));

  request->feed(std::string_view(body).substr(data_at + 10, 5000));
  EXPECT_EQ(uploaded(), 5010u);
  // The last feed also carries the closing delimiter. The counter stops at the data size, so
  // delimiter bytes are never counted.
  request->feed(std::string_view(body).substr(data_at + 5010));
  EXPECT_EQ(uploaded(), data.size());
  EXPECT_EQ(finish(*request).status, 200u);
  // `finish` has moved the temporary file away, so none remains.
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // The part took one value of the counter: the next part gets the one after it.
  auto next = begin();
  // The counter lives in `state_`, so a new request continues from the previous value.
  next->feed(std::string_view(body).substr(0, data_at));
  ASSERT_EQ(temp_files().size(), 1u);
  EXPECT_TRUE(temp_files()[0].ends_with("_" + std::to_string(sequence + 1))) << temp_files()[0];
}

TEST_F(UploadTest, SecondFilePartReplacesTheFirst) {
  auto parts = image_part("first.jpg");
  parts.push_back(file("second.png", "second data"));
  const std::string body = form_body(parts);
  auto request = begin();
  const std::size_t first_at = body.find("image bytes");
  // Feeding up to the first file's data opens its temporary file.
  request->feed(std::string_view(body).substr(0, first_at));
  const auto first_temps = temp_files();
  ASSERT_EQ(first_temps.size(), 1u);
  // The sequence number is the text after the last '_' in the name.
  const std::size_t sequence = std::stoull(first_temps[0].substr(first_temps[0].rfind('_') + 1));
  const std::size_t second_at = body.find("second data");
  // This feed carries the first file's data and the second part's headers. The first temporary
  // file is gone, and the second is open, still empty, with the next sequence number.
  request->feed(std::string_view(body).substr(first_at, second_at - first_at));
  const auto temps = temp_files();
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(temps[0].ends_with("_" + std::to_string(sequence + 1)));
  EXPECT_EQ(testing::read_file(dir_ / temps[0]), "");
  request->feed(std::string_view(body).substr(second_at));
  EXPECT_EQ(body_of(finish(*request)),
            R"({"code":1,"filename":"second.png","message":"File uploaded successfully"})");
  EXPECT_EQ(staged_files(), std::vector<std::string>{staged_as("img_second.png")});
  EXPECT_EQ(testing::read_file(tree::staging_path(dir_.path()) / staged_as("img_second.png")),
            "second data");
  // The discarded first file's bytes stay counted alongside the second's.
  EXPECT_EQ(uploaded(), std::string("image bytes").size() + std::string("second data").size());
  auto next = begin();
  next->feed(std::string_view(body).substr(0, first_at));
  ASSERT_EQ(temp_files().size(), 1u);
  EXPECT_TRUE(temp_files()[0].ends_with("_" + std::to_string(sequence + 2))) << temp_files()[0];
  // Dropping the unfinished request here keeps its temporary file out of the emptiness check
  // below.
  next.reset();

  // A second part without a file name rejects the request although the first had one.
  parts.back().filename.reset();
  log_.clear();
  EXPECT_EQ(body_of(upload(form_body(parts))), reply_1001);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(UploadTest, BodyCutOffInsideTheFilePartIsAnswered1001AndStagesNothing) {
  const std::string body = form_body(image_part());
  // The cut falls 5 bytes into the file data, with no delimiter after it.
  const std::string cut = body.substr(0, body.find("image bytes") + 5);
  // The loop runs once with a clean end and once with a transport error, and both give the same
  // reply.
  for (const std::optional<Error>& read_error :
       {std::optional<Error>(), std::optional<Error>(Error{"end of stream"})}) {
    log_.clear();
    // The counter is reset so each round sees only its own 5 bytes.
    state_.bytes_uploaded->store(0);
    const Reply reply = upload(cut, 3, read_error);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(body_of(reply), reply_1001);
    // The logged reason is the transport error's message when there is one, otherwise the parser's
    // own.
    EXPECT_EQ(log_.messages(Level::error, server),
              std::vector<std::string>{
                  "读取上传文件失败: " +
                  (read_error ? read_error->message : "multipart body ended inside a part")});
    EXPECT_TRUE(log_.messages(Level::warn, server).empty());
    EXPECT_EQ(uploaded(), 5u);  // the chunks received so far stay counted
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    EXPECT_FALSE(
        std::filesystem::exists(tree::staging_path(dir_.path()) / staged_as("img_IMG_0001.HEIC")));
  }
}

TEST_F(UploadTest, BodyBreakingBetweenPartsIsValidatedOnWhatArrived) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  const std::string body = form_body(image_part());
  // `file_end` is the delimiter that closes the file part.
  const std::size_t file_end = body.find(delimiter, body.find("image bytes"));
  // Cut right after the file part's delimiter, and after the next delimiter line.
  for (const std::size_t cut : {file_end + delimiter.size(), file_end + delimiter.size() + 2}) {
    log_.clear();
    // The file part is already complete, so the transport error after it neither rejects the
    // upload nor logs an error.
    const Reply reply = upload(body.substr(0, cut), 4, Error{"connection reset"});
    EXPECT_EQ(body_of(reply),
              R"({"code":1,"filename":"IMG_0001.HEIC","message":"File uploaded successfully"})")
        << cut;
    EXPECT_TRUE(log_.messages(Level::error, server).empty());
  }

  // Cut inside a text part: its value is empty, so an Id that was cut off counts as empty.
  auto parts = image_part();
  // `Id` is moved behind the file part so the cut can fall inside its value.
  std::erase_if(parts, [](const FormPart& p) { return p.name == "Id"; });
  parts.push_back(text("Id", "set-1"));
  const std::string id_last = form_body(parts);
  log_.clear();
  // The cut keeps "set" of "set-1" without its closing delimiter. The partial value is discarded,
  // so `Id` counts as empty and 1003 follows.
  EXPECT_EQ(body_of(upload(id_last.substr(0, id_last.rfind("set-1") + 3))),
            R"({"code":1003,"error":"Id not allowed temp"})");
  EXPECT_TRUE(log_.messages(Level::error, server).empty());
}

TEST_F(UploadTest, MalformedBodyEndsTheReading) {
  // A broken delimiter after the file part: reading stops, what arrived is validated.
  std::string body = form_body(image_part());
  const std::string last_delimiter = "\r\n--" + std::string(boundary) + "--";
  // The closing "--boundary--" becomes "--boundary" followed by other bytes, which the parser
  // cannot read as a delimiter.
  body.replace(body.rfind(last_delimiter), last_delimiter.size(),
               "\r\n--" + std::string(boundary) + "garbage");
  // The file part had already ended, so what arrived passes validation and no error is logged.
  EXPECT_EQ(body_of(upload(body)),
            R"({"code":1,"filename":"IMG_0001.HEIC","message":"File uploaded successfully"})");
  EXPECT_TRUE(log_.messages(Level::error, server).empty());
}

TEST_F(UploadTest, OversizedTextFieldIsDroppedAndRejected) {
  auto parts = image_part();
  // The field is three times the limit and sits first, ahead of the file part.
  parts.insert(parts.begin(), text("videoTime", std::string(3 * text_field_limit, '9')));
  // With 1000-byte pieces, the oversized value arrives over many feeds.
  const Reply reply = upload(form_body(parts), 1000);
  EXPECT_EQ(body_of(reply), reply_1001);
  EXPECT_EQ(log_.messages(Level::warn, server),
            std::vector<std::string>{"上传被拒：文本字段超过 8192 字节, field=videoTime"});
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // At the limit it is kept; a later value of the same name replaces an oversized one.
  parts.front().body = std::string(text_field_limit, '9');
  EXPECT_EQ(upload(form_body(parts)).status, 200u);
  // One byte over the limit is dropped, but the later `videoTime` of "1" takes its place, so the
  // upload passes.
  parts.front().body = std::string(text_field_limit + 1, '9');
  parts.push_back(text("videoTime", "1"));
  EXPECT_EQ(upload(form_body(parts)).status, 200u);
  // Names that are not read are never held, whatever their size.
  parts.push_back(text("comment", std::string(100'000, 'c')));
  EXPECT_EQ(upload(form_body(parts)).status, 200u);
}

TEST_F(UploadTest, WithoutBoundaryTheStackAnswers400) {
  log_.clear();
  // These are an empty type, a wrong type, a missing boundary, an empty boundary, and a boundary
  // on a non-form multipart type.
  for (std::string_view type : {"", "text/plain", "multipart/form-data",
                                "multipart/form-data; boundary=", "multipart/mixed; boundary=x"}) {
    auto request = Upload::begin(state_, type);
    ASSERT_FALSE(request.has_value()) << type;
    EXPECT_EQ(request.error().status, 400u);
    EXPECT_EQ(content_type_of(request.error()), "text/plain; charset=utf-8");
    EXPECT_EQ(body_of(request.error()), "Invalid `boundary` for `multipart/form-data` request");
  }
  // Rejecting a content type logs nothing and counts nothing.
  EXPECT_TRUE(log_.records().empty());
  EXPECT_EQ(uploaded(), 0u);
}

TEST_F(UploadTest, FolderAndTempFileFailuresAreLoggedAnd500) {
  // The folder cannot be created (its parent is a file). Nothing is read or counted.
  testing::write_file(dir_ / "plain-file", "x");
  // The parent of the served folder is a regular file, so creating the folder fails.
  serve_as_is(state_, dir_ / "plain-file" / "backup");
  Reply reply = upload(form_body(image_part()));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(body_of(reply), reply_1006);
  EXPECT_EQ(log_.messages(Level::error, server),
            std::vector<std::string>{"创建目录失败: Not a directory (os error 20)"});
  // The failure comes before any body is read, so nothing is counted.
  EXPECT_EQ(uploaded(), 0u);

  // The folder vanished before the file part began.
  serve_as_is(state_, dir_ / "vanishing");
  log_.clear();
  {
    auto request = begin();
    // `begin` has already made the folder. Removing it now makes creating the temporary file fail
    // once the file part starts.
    std::filesystem::remove(dir_ / "vanishing");
    request->feed(form_body(image_part()));
    // The block ends the request before the checks, so it does not outlive the folder change
    // below.
    reply = finish(*request);
  }
  EXPECT_EQ(body_of(reply), reply_1006);
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(log_.messages(Level::error, server),
            std::vector<std::string>{"创建临时文件失败: No such file or directory (os error 2)"});

  // A write that fails (the file-size limit of the process).
  serve_as_is(state_, dir_.path());
  log_.clear();
  state_.bytes_uploaded->store(0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past `RLIMIT_FSIZE` raises `SIGXFSZ`, whose default action ends the process. Ignoring
  // it makes the write fail with an error instead.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // A 4096-byte cap fails writes of the 10,000-byte file part below.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    auto parts = image_part();
    parts.back().body = std::string(10'000, 'w');
    reply = upload(form_body(parts));
  }
  // The limit and the handler are restored before any check, so the rest of the run writes
  // normally.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(body_of(reply), reply_1006);
  EXPECT_EQ(log_.messages(Level::error, server),
            std::vector<std::string>{"写入临时文件失败: File too large (os error 27)"});
  // All 10,000 received bytes stay counted even though writing them failed.
  EXPECT_EQ(uploaded(), 10'000u);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(UploadTest, StagingAndStoreFailuresAreLoggedAnd500) {
  const auto staging = tree::staging_path(dir_.path());
  // "staging" is a file.
  std::filesystem::remove_all(staging);
  // A regular file now stands where the staging folder belongs.
  testing::write_file(staging, "not a folder");
  Reply reply = upload(form_body(image_part()));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(body_of(reply), reply_1006);
  ASSERT_EQ(log_.messages(Level::error, server).size(), 1u);
  // Only the prefix is checked; the text after it is not compared.
  EXPECT_TRUE(log_.messages(Level::error, server)[0].starts_with("创建暂存目录失败: "));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // The staged name is taken by a folder that is not empty.
  std::filesystem::remove(staging);
  // Writing a file inside it creates a non-empty directory under the staged name, so moving the
  // temporary file onto that name fails.
  testing::write_file(staging / staged_as("img_IMG_0001.HEIC") / "inside", "x");
  log_.clear();
  reply = upload(form_body(image_part()));
  EXPECT_EQ(body_of(reply), reply_1006);
  EXPECT_EQ(log_.messages(Level::error, server),
            std::vector<std::string>{"移动到暂存失败: Is a directory (os error 21)"});
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // the store fails; the staged file stays for a later attempt.
  std::filesystem::remove_all(staging / staged_as("img_IMG_0001.HEIC"));
  // Dropping the table makes the database step fail after the file has been staged.
  testing::execute(tree::database_path(dir_.path()), "DROP TABLE staging");
  log_.clear();
  reply = upload(form_body(image_part()));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(body_of(reply), reply_1006);
  const auto errors = log_.messages(Level::error, server);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("暂存/落表失败: id=set-1: ")) << errors[0];
  EXPECT_NE(errors[0].find("no such table: staging"), std::string::npos) << errors[0];
  // The file stays staged for a later attempt, even though the reply is 500.
  EXPECT_EQ(staged_files(), std::vector<std::string>{staged_as("img_IMG_0001.HEIC")});
}

TEST_F(UploadTest, AnySplitOfTheBodyGivesTheSameResult) {
  const std::string body = form_body(image_part());
  // The piece sizes include 1, small primes and sizes larger than a boundary line, so splits fall
  // everywhere in the body.
  for (std::size_t piece : {1u, 2u, 3u, 5u, 13u, 64u, 333u}) {
    // Staging is cleared each round, so the read-back checks this round's file, not a leftover.
    std::filesystem::remove_all(tree::staging_path(dir_.path()));
    EXPECT_EQ(body_of(upload(body, piece)),
              R"({"code":1,"filename":"IMG_0001.HEIC","message":"File uploaded successfully"})")
        << piece;
    EXPECT_EQ(testing::read_file(tree::staging_path(dir_.path()) / staged_as("img_IMG_0001.HEIC")),
              "image bytes");
  }
}

}  // namespace
}  // namespace fennimo::server
