// A body of thousands of "file" parts is no phone's: only the last is ever kept. Such a body is
// answered as one that cannot be read once it passes the limit, makes no further temporary file,
// and 64 of them at once leave an ordinary upload and the listing answered beside them.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/upload.hpp"
#include "store/folder_tree.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/multipart_body.hpp"
#include "support/server_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_files.hpp"

namespace fennimo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view boundary = "MANYPARTS";
const std::string no_file_part = R"({"code":1001,"error":"No file part"})";

// `parts` tiny "file" parts after the fields of a thumbnail, as one request.
std::string many_file_parts(int parts, const std::string& set_id) {
  std::vector<FormPart> form{text_part("type", "2"), text_part("mediaType", "1"),
                             text_part("Id", set_id)};
  for (int i = 0; i < parts; ++i)
    form.push_back(file_part("IMG_" + std::to_string(i) + ".JPG", "x"));
  const std::string body = form_body(boundary, form);
  return upload_request_head(boundary, body.size()) + body;
}

using ManyFileParts = ServerTest;

TEST_F(ManyFileParts, AreAnsweredAsABodyThatCannotBeReadPastTheLimit) {
  // Up to the limit the last file part is the one kept.
  HttpConnection at_limit(port_);
  at_limit.send(many_file_parts(static_cast<int>(server::max_file_parts), "at-limit"));
  const auto kept = at_limit.read_response();
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "{\"code\":1,\"filename\":\"IMG_" +
                           std::to_string(server::max_file_parts - 1) +
                           ".JPG\",\"message\":\"File uploaded successfully\"}");

  HttpConnection past_limit(port_);
  past_limit.send(many_file_parts(static_cast<int>(server::max_file_parts) + 1, "past-limit"));
  const auto refused = past_limit.read_response();
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, no_file_part);
  EXPECT_EQ(log_.count("上传被拒：file 部分超过 16 个"), 1u);
  EXPECT_TRUE(eventually([&] { return temp_files(dir_.path()).empty(); }));
}

TEST_F(ManyFileParts, SixtyFourBodiesOfThemLeaveAnUploadAndTheListingAnswered) {
  constexpr int connections = 64;
  TempDir phone;
  write_file(phone / "real.HEIC", random_bytes(300'000, 7));
  std::vector<std::string> replies(connections);
  std::vector<std::thread> senders;
  senders.reserve(connections);
  for (int i = 0; i < connections; ++i)
    senders.emplace_back([&, i] {
      HttpConnection c(port_);
      c.send(many_file_parts(2'000, "many-" + std::to_string(i)));
      replies[i] = c.read_response().body;
    });

  // Beside them, a phone's real upload and the listing, each answered within a bound.
  const auto started = Clock::now();
  const auto upload = run_curl({"-s", "--max-time", "30", "-F", "type=1", "-F", "mediaType=1", "-F",
                                "Id=real", "-F", "originType=1", "-F",
                                "file=@" + (phone / "real.HEIC").string() + ";filename=IMG_9.HEIC",
                                url("/upload")});
  const auto upload_took = Clock::now() - started;
  const auto listing = run_curl({"-s", "--max-time", "30", url("/data")});
  const auto both_took = Clock::now() - started;
  for (auto& sender : senders) sender.join();

  EXPECT_EQ(upload.output,
            R"({"code":1,"filename":"IMG_9.HEIC","message":"File uploaded successfully"})");
  EXPECT_LT(upload_took, 10s);
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_LT(both_took, 10s);
  for (const auto& reply : replies) EXPECT_EQ(reply, no_file_part);
  EXPECT_TRUE(eventually([&] { return temp_files(dir_.path()).empty(); }));
}

}  // namespace
}  // namespace fennimo::testing
