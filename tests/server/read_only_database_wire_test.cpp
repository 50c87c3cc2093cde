// A database file made read-only while the server runs, then writable again, as a user whose
// file modes bind: uploads are refused while it is read-only and succeed again at once after,
// without a restart.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server_state.hpp"
#include "server/transfer_server.hpp"
#include "store/folder_tree.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "support/upload_files.hpp"

namespace fennimo::testing {
namespace {

namespace fs = std::filesystem;

// Matches curl's output under -w "\n%{http_code}": the reply body, a line break, then status 200.
std::string uploaded(std::string_view name) {
  return "{\"code\":1,\"filename\":\"" + std::string(name) +
         "\",\"message\":\"File uploaded successfully\"}\n200";
}

TEST(ReadOnlyDatabaseWire, UploadsSucceedAgainOnceTheDatabaseIsWritable) {
  TempDir dir;
  const auto folder = dir / "backup";
  fs::create_directories(folder);
  const auto db = store::tree::database_path(folder);
  write_file(dir / "image", random_bytes(20'000, 1));
  write_file(dir / "thumbnail", random_bytes(5'000, 2));

  // Started in the child: a process that forks keeps only the forking thread.
  const auto ran = in_unprivileged_child(dir.path(), [&] {
    LogCapture log;
    const auto state = server::make_server_state(folder, platform::system_calls());
    // Port 0 lets the system pick a free port, which `port()` reports back.
    auto served = server::run_server(state, "127.0.0.1:0", {});
    ASSERT_TRUE(served) << served.error().error.message;
    const std::string url = "http://127.0.0.1:" + std::to_string(served->port()) + "/upload";
    auto post = [&](std::string_view id, std::string_view type, std::string_view file,
                    std::string_view name) {
      // An empty "Expect:" header stops curl from waiting for 100-continue, so each post is one
      // plain request.
      return run_curl({"-s", "-w", "\n%{http_code}", "-H", "Expect:", "-F", "mediaType=1", "-F",
                       "originType=1", "-F", "Id=" + std::string(id), "-F",
                       "type=" + std::string(type), "-F",
                       "file=@" + (dir / file).string() + ";filename=" + std::string(name), url})
          .output;
    };

    // The image (type 1) and thumbnail (type 2) together complete set A's record.
    EXPECT_EQ(post("A", "1", "image", "IMG_0001.HEIC"), uploaded("IMG_0001.HEIC"));
    EXPECT_EQ(post("A", "2", "thumbnail", "IMG_0001.JPG"), uploaded("IMG_0001.JPG"));

    // Mode 0444 binds only because the child is unprivileged; a root process would still write.
    // The server's open connection is left as it is.
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    // Clearing the log ensures only the refused upload's error lines are compared.
    log.clear();
    EXPECT_EQ(post("B", "1", "image", "IMG_0002.HEIC"),
              R"({"code":1006,"error":"Database update failed"})"
              "\n500");
    EXPECT_EQ(
        log.messages(log::Level::error, log::target::server),
        std::vector<std::string>{"暂存/落表失败: id=B: attempt to write a readonly database"});

    // Write access is restored with no restart: the very next upload of set B must succeed.
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    log.clear();
    EXPECT_EQ(post("B", "1", "image", "IMG_0002.HEIC"), uploaded("IMG_0002.HEIC"));
    EXPECT_EQ(post("B", "2", "thumbnail", "IMG_0002.JPG"), uploaded("IMG_0002.JPG"));
    EXPECT_TRUE(log.messages(log::Level::error, log::target::server).empty());
  });
  EXPECT_TRUE(ran);
  // Read after the child ends: A and B are each recorded once, and the refused attempt left no
  // partial row.
  EXPECT_EQ(query(db, "SELECT id, image_path, compressed FROM files ORDER BY id"),
            (std::vector<Row>{{"A", "IMG_0001.HEIC", "IMG_0001.JPG"},
                              {"B", "IMG_0002.HEIC", "IMG_0002.JPG"}}));
}

}  // namespace
}  // namespace fennimo::testing
