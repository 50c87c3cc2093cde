// The upload endpoint on the wire: real curl and raw sockets against the server over loopback.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "store/folder_tree.hpp"
#include "support/eventually.hpp"
#include "support/multipart_body.hpp"
#include "support/server_fixture.hpp"
#include "support/sql.hpp"
#include "support/upload_files.hpp"

namespace fennimo::testing {
namespace {

namespace tree = store::tree;
using log::Level;

using testing::random_bytes;

using testing::temp_files;

using UploadWire = ServerTest;

TEST_F(UploadWire, ImageOnlySetInTwoPartsLandsInItsMonthFolderAndInFiles) {
  TempDir phone;
  // The image and thumbnail use different seeds, 1 and 2, so their contents differ and a mix-up
  // between the two files would show.
  const std::string image = random_bytes(3 << 20, 1);  // large enough for Expect: 100-continue
  const std::string thumbnail = random_bytes(50 << 10, 2);
  write_file(phone / "IMG_0001.HEIC", image);
  write_file(phone / "thumb.jpg", thumbnail);

  // `-w` appends a newline and the HTTP status, so each expected output ends in "\n200".
  const std::vector<std::string> common = {"-s",           "-w", "\n%{http_code}",     "-F",
                                           "mediaType=1",  "-F", "Id=set-wire",        "-F",
                                           "originType=1", "-F", "fileDate=1700000000"};
  auto post = [&](std::vector<std::string> args) {
    // The shared fields go first and the URL last, so the file argument each call passes sits
    // between them.
    args.insert(args.begin(), common.begin(), common.end());
    args.push_back(url("/upload"));
    return run_curl(args);
  };
  const auto first = post({"-F", "type=1", "-F", "file=@" + (phone / "IMG_0001.HEIC").string()});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.output,
            "{\"code\":1,\"filename\":\"IMG_0001.HEIC\",\"message\":\"File uploaded "
            "successfully\"}\n200");
  const auto second = post(
      {"-F", "type=2", "-F", "file=@" + (phone / "thumb.jpg").string() + ";filename=IMG_0001.JPG"});
  EXPECT_EQ(second.output,
            "{\"code\":1,\"filename\":\"IMG_0001.JPG\",\"message\":\"File uploaded "
            "successfully\"}\n200");

  EXPECT_EQ(read_file(dir_ / "origin/2023-11/IMG_0001.HEIC"), image);
  EXPECT_EQ(read_file(dir_ / "compressed/2023-11/IMG_0001.JPG"), thumbnail);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "origin/2023-11/IMG_0001.HEIC").c_str(), &info), 0);
  // The committed original's modification time is set from `fileDate`.
  EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
  const auto db = tree::database_path(dir_.path());
  EXPECT_EQ(query(db,
                  "SELECT id, origin_type, image_path, video_path, video_time, compressed, "
                  "file_date, subdir FROM files"),
            (std::vector<Row>{{"set-wire", "1", "IMG_0001.HEIC", std::nullopt, "-1", "IMG_0001.JPG",
                               "1700000000", "2023-11"}}));
  // The commit clears the staging row, the staged files and the temporary files.
  EXPECT_TRUE(query(db, "SELECT id FROM staging").empty());
  EXPECT_TRUE(std::filesystem::is_empty(tree::staging_path(dir_.path())));
  EXPECT_EQ(temp_files(dir_.path()), std::vector<std::string>{});
  // Both files' bytes are counted, and nothing from the headers or fields is.
  EXPECT_EQ(state_.bytes_uploaded->load(), image.size() + thumbnail.size());
  EXPECT_EQ(log_.count("收到上传 part: id=set-wire, part=img, filename=IMG_0001.HEIC"), 1u);
  EXPECT_EQ(log_.count("收到上传 part: id=set-wire, part=cmp, filename=IMG_0001.JPG"), 1u);
  EXPECT_EQ(log_.count("齐套落表完成: id=set-wire, subdir=2023-11"), 1u);
}

// Announces a body of 1,000,000 bytes and holds the first `file_bytes_sent` of the file part.
std::string cut_off_request(std::size_t file_bytes_sent) {
  constexpr std::string_view boundary = "b0undary";
  // The head announces 1,000,000 body bytes, far more than is sent, so the body ends inside the
  // file part.
  return upload_request_head(boundary, 1'000'000) + form_part(boundary, text_part("type", "1")) +
         part_head(boundary, {"file", "a.jpg", {}, {}}) + std::string(file_bytes_sent, 'f');
}

TEST_F(UploadWire, BodyCutOffInsideTheFilePartAnswers1001) {
  HttpConnection c(port_);
  c.send(cut_off_request(20'000));
  // Sending ends before the announced length is reached, and the server answers on the same
  // connection.
  c.finish_sending();
  const auto reply = c.read_response();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"code":1001,"error":"No file part"})");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const auto errors = log_.messages(Level::error, log::target::server);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("读取上传文件失败: ")) << errors[0];
  // Only the 20,000 file bytes are counted, not the `type` field or the part headers.
  EXPECT_EQ(state_.bytes_uploaded->load(), 20'000u);
  EXPECT_EQ(temp_files(dir_.path()), std::vector<std::string>{});
}

TEST_F(UploadWire, ClientThatDisconnectsLeavesNoTemporaryFile) {
  {
    HttpConnection c(port_);
    // The block ends and drops the connection without reading any response.
    c.send(cut_off_request(50'000));
  }
  // The record comes before the file goes: wait for both.
  EXPECT_TRUE(eventually([&] {
    return !log_.messages(Level::error, log::target::server).empty() &&
           temp_files(dir_.path()).empty();
  }));
  const auto errors = log_.messages(Level::error, log::target::server);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("读取上传文件失败: ")) << errors[0];
  EXPECT_EQ(state_.bytes_uploaded->load(), 50'000u);
  EXPECT_EQ(temp_files(dir_.path()), std::vector<std::string>{});
}

// curl sends a file part slowly and is killed halfway, which cuts the body off.
TEST_F(UploadWire, CurlKilledInsideTheFilePartLeavesNothingBehind) {
  TempDir phone;
  const std::size_t size = 8 << 20;
  // At `--limit-rate 2M`, 8 MiB takes several seconds to send, so the kill lands while the file
  // part is still arriving.
  write_file(phone / "IMG_0002.HEIC", std::string(size, 'c'));
  const pid_t curl = ::fork();
  if (curl == 0) {
    // The child sends curl's output to `/dev/null`. If `execlp` fails, `_exit(127)` ends the child
    // without running the parent's exit handlers.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string file_arg = "file=@" + (phone / "IMG_0002.HEIC").string();
    const std::string target = url("/upload");
    ::execlp("curl", "curl", "-s", "--limit-rate", "2M", "-F", "type=1", "-F", "mediaType=1", "-F",
             "Id=cut", "-F", file_arg.c_str(), target.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waiting for 256 KiB to arrive makes sure the file part has started before curl is killed.
  EXPECT_TRUE(eventually([&] { return state_.bytes_uploaded->load() >= (256u << 10); }));
  EXPECT_EQ(temp_files(dir_.path()).size(), 1u);  // the part is being written
  ::kill(curl, SIGKILL);
  ::waitpid(curl, nullptr, 0);

  // The server logs the cut before it deletes the part's file; under load the check of the
  // folder could come between the two, so wait for the file to go as well as for the record.
  EXPECT_TRUE(eventually([&] {
    return !log_.messages(Level::error, log::target::server).empty() &&
           temp_files(dir_.path()).empty();
  }));
  const auto errors = log_.messages(Level::error, log::target::server);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("读取上传文件失败: ")) << errors[0];
  EXPECT_GE(state_.bytes_uploaded->load(), 256u << 10);  // what arrived stays counted
  // Curl was killed, so fewer than all 8 MiB arrived.
  EXPECT_LT(state_.bytes_uploaded->load(), size);
  EXPECT_EQ(temp_files(dir_.path()), std::vector<std::string>{});
  // A cut-off part is never staged.
  EXPECT_TRUE(std::filesystem::is_empty(tree::staging_path(dir_.path())));
}

TEST_F(UploadWire, WithoutBoundaryTheAnswerIs400PlainText) {
  const std::string expected = "Invalid `boundary` for `multipart/form-data` request\n400";
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{"-H", "Content-Type: multipart/form-data"},
        std::vector<std::string>{"-H", "Content-Type: text/plain"}, std::vector<std::string>{}}) {
    // With `--data-binary` and no `-H`, curl sends its default form content type, which has no
    // boundary either.
    std::vector<std::string> args = {"-s", "-w", "\n%{http_code}", "--data-binary", "Id=1"};
    args.insert(args.end(), headers.begin(), headers.end());
    args.push_back(url("/upload"));
    EXPECT_EQ(run_curl(args).output, expected);
  }
  HttpConnection c(port_);
  // A raw request covers a multipart type that has no boundary, outside curl.
  const auto reply = c.request("POST", "/upload", "Content-Type: multipart/form-data\r\n", "x");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  // The 400 still carries the open CORS header, and it logs and counts nothing.
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  EXPECT_TRUE(log_.messages(Level::warn, log::target::server).empty());
  EXPECT_TRUE(log_.messages(Level::error, log::target::server).empty());
  EXPECT_EQ(state_.bytes_uploaded->load(), 0u);
}

}  // namespace
}  // namespace fennimo::testing
