// The started service over loopback: what the phone sends and fetches reaches the counters that
// the page reads, and a folder switched while serving receives the next upload.
//
// Needs the upload endpoint, the set commit, the downloads and the storage preparation. Until
// those are merged the upload answers the placeholder 501 and these tests skip themselves.

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "private_bus.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fennimo::app {
namespace {

namespace fs = std::filesystem;
using platform::InterfaceAddress;
using platform::IpAddress;
using platform::Ipv4Address;
using Json = nlohmann::ordered_json;

constexpr std::string_view file_date = "1700000000";  // 2023-11-14 UTC
// Must be the year-month folder the service uses for file_date. The folder checks at the end of
// the second test depend on it.
constexpr std::string_view month = "2023-11";

// port is declared before environment because environment's initializer reads it to build the
// loopback listen address.
class ServiceOverLoopback : public ::testing::Test {
 protected:
  testing::NoSystemBus no_bus;
  ServiceState state;
  testing::TempDir dir;
  testing::LogCapture logs;
  std::uint16_t port = testing::free_loopback_port();
  // The first function reports one IPv4 interface address and the second an empty optional.
  Environment environment{
      {[] {
         return Result<std::vector<InterfaceAddress>>(
             std::vector<InterfaceAddress>{{"wlan0", Ipv4Address{{192, 168, 1, 20}}}});
       },
       [] { return Result<std::optional<IpAddress>>(std::optional<IpAddress>{}); }},
      "127.0.0.1:" + std::to_string(port),
      {}};

  // value() throws if the handler gives no answer for the command, so a misspelt command fails the
  // test loudly.
  shell::Answer run(std::string_view command, const Json& args = Json::object()) {
    return invoke_handler(state, command, args, environment).value();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // One part of set `id`: type "1" with mediaType "1" is the original image, type "2" the
  // thumbnail. Returns the reply body.
  std::string upload(std::string_view id, std::string_view type, const fs::path& file) {
    return testing::run_curl({"-s", "-F", "Id=" + std::string(id), "-F",
                              "type=" + std::string(type), "-F", "mediaType=1", "-F",
                              "originType=1", "-F", "fileDate=" + std::string(file_date), "-F",
                              "file=@" + file.string(), base() + "/upload"})
        .output;
  }
  // Reads the shared atomic counters directly; they are the same values get_network_stats reports.
  std::uint64_t uploaded() const { return state.bytes_uploaded->load(); }
  std::uint64_t downloaded() const { return state.bytes_downloaded->load(); }
};

// 300,000 image bytes and 4,321 thumbnail bytes. After both parts, uploaded is 304,321. One
// download of the image adds 300,000 to downloaded while uploaded stays the same.
TEST_F(ServiceOverLoopback, CountersFollowARealUploadAndDownload) {
  const auto backup = dir / "backup";
  fs::create_directories(backup);
  ASSERT_TRUE(run("set_folder", {{"path", backup.string()}}).ok);
  ASSERT_TRUE(run("start_service").ok);

  const auto image = dir / "phone" / "IMG_0001.JPG";
  const auto thumb = dir / "phone-thumbs" / "IMG_0001.JPG";
  const std::string image_bytes(300'000, 'i');
  const std::string thumb_bytes(4'321, 't');
  testing::write_file(image, image_bytes);
  testing::write_file(thumb, thumb_bytes);

  // A reply carrying the not-available text skips the rest of the test instead of failing it.
  const auto first = upload("set-1", "1", image);
  if (first.find("upload is not available yet") != std::string::npos)
    GTEST_SKIP() << "the upload endpoint is not merged yet";
  EXPECT_EQ(first,
            R"({"code":1,"filename":"IMG_0001.JPG","message":"File uploaded successfully"})");
  // The counter equals the file size exactly, so it counts file bytes and not the whole multipart
  // body.
  EXPECT_EQ(uploaded(), image_bytes.size());
  EXPECT_EQ(upload("set-1", "2", thumb),
            R"({"code":1,"filename":"IMG_0001.JPG","message":"File uploaded successfully"})");
  EXPECT_EQ(uploaded(), image_bytes.size() + thumb_bytes.size());
  EXPECT_EQ(downloaded(), 0u);

  const auto fetched = testing::run_curl({"-s", base() + "/origin/download/IMG_0001.JPG"});
  EXPECT_EQ(fetched.output, image_bytes);
  EXPECT_EQ(downloaded(), image_bytes.size());
  EXPECT_EQ(run("get_network_stats").value,
            (Json{{"bytes_uploaded", image_bytes.size() + thumb_bytes.size()},
                  {"bytes_downloaded", image_bytes.size()}}));
}

// The folder is switched after the service starts, so the upload must go to whichever folder is
// current at request time.
TEST_F(ServiceOverLoopback, NextUploadAfterASwitchGoesToTheNewFolder) {
  const auto first = dir / "first";
  const auto second = dir / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  ASSERT_TRUE(run("set_folder", {{"path", first.string()}}).ok);
  ASSERT_TRUE(run("start_service").ok);
  ASSERT_TRUE(run("set_folder", {{"path", second.string()}}).ok);

  const auto image = dir / "phone" / "IMG_0002.JPG";
  const auto thumb = dir / "phone-thumbs" / "IMG_0002.JPG";
  testing::write_file(image, "image bytes");
  testing::write_file(thumb, "thumb bytes");
  const auto reply = upload("set-2", "1", image);
  if (reply.find("upload is not available yet") != std::string::npos)
    GTEST_SKIP() << "the upload endpoint is not merged yet";
  // The switched-to folder was prepared, so the upload is recorded rather than failing.
  EXPECT_EQ(reply,
            R"({"code":1,"filename":"IMG_0002.JPG","message":"File uploaded successfully"})");
  EXPECT_EQ(upload("set-2", "2", thumb),
            R"({"code":1,"filename":"IMG_0002.JPG","message":"File uploaded successfully"})");

  // The original lands under origin and the thumbnail under compressed, both in the month folder
  // of the new root, and the first root never receives a month folder.
  EXPECT_EQ(testing::read_file(second / "origin" / month / "IMG_0002.JPG"), "image bytes");
  EXPECT_EQ(testing::read_file(second / "compressed" / month / "IMG_0002.JPG"), "thumb bytes");
  EXPECT_FALSE(fs::exists(first / "origin" / month));
  // The set appears in the /data listing, so it was recorded once both of its parts had arrived.
  const auto listing = testing::run_curl({"-s", base() + "/data"}).output;
  EXPECT_NE(listing.find("set-2"), std::string::npos) << listing;
}

}  // namespace
}  // namespace fennimo::app
