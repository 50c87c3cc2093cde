// The server dies (SIGKILL) at every step of an upload's staging and commit in turn, while a phone
// sends a set over HTTP: a new set, and a set sent again with other bytes. After each restart,
// every set that was answered 1 in full is whole by its bytes, through its record, its downloads
// and the names its replies gave, and no set is mixed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/calls.hpp"
#include "server/transfer_server.hpp"
#include "store/folder_tree.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_files.hpp"

namespace fennimo::testing {
namespace {

namespace fs = std::filesystem;

const std::string in_november = "1700000000";  // 2023-11

struct Part {
  std::string set_id;
  bool thumbnail;
  std::string name;
  std::string bytes;
};

// A server in a child process whose file-system steps (renames, links, syncs) are counted once it
// serves; the `die_at`-th kills it. Never returns.
[[noreturn]] void serve_until_killed(const fs::path& folder, std::uint16_t port, int die_at) {
  static std::atomic<int> steps{0};
  static std::atomic<bool> armed{false};
  const platform::Calls real = platform::system_calls();
  const auto count = [die_at] {
    if (armed && ++steps == die_at) ::raise(SIGKILL);
  };
  static platform::Calls calls = real;
  calls.files.rename = [=](const fs::path& from, const fs::path& to) {
    count();
    return real.files.rename(from, to);
  };
  calls.files.link = [=](const fs::path& from, const fs::path& to) {
    count();
    return real.files.link(from, to);
  };
  calls.sync.directory = [=](const fs::path& path) {
    count();
    return real.sync.directory(path);
  };
  calls.sync.file = [=](int fd) {
    count();
    return real.sync.file(fd);
  };
  auto served = server::run_server(server::make_server_state_to_prepare(folder, calls),
                                   fmt::format("127.0.0.1:{}", port));
  if (!served) ::_exit(2);
  armed = true;
  for (;;) ::pause();
}

class Phone {
 public:
  explicit Phone(std::uint16_t port) : port_(port) {}

  // The name the reply gave, or none when the part was not answered 1.
  std::optional<std::string> send(const Part& p) {
    const fs::path file = dir_ / std::to_string(sent_++);
    write_file(file, p.bytes);
    const auto result =
        run_curl({"-s", "--max-time", "20", "-F", std::string("type=") + (p.thumbnail ? "2" : "1"),
                  "-F", "mediaType=1", "-F", "Id=" + p.set_id, "-F", "originType=1", "-F",
                  "fileDate=" + in_november, "-F", "file=@" + file.string() + ";filename=" + p.name,
                  url("/upload")});
    const auto reply = nlohmann::json::parse(result.output, nullptr, false);
    if (result.exit_code != 0 || !reply.is_object() || reply.value("code", 0) != 1)
      return std::nullopt;
    return reply.value("filename", "");
  }
  std::string download(bool thumbnail, const std::string& name) const {
    return run_curl({"-s", url((thumbnail ? "/compressed/download/" : "/origin/download/") + name)})
        .output;
  }
  bool serving() const { return run_curl({"-s", "--max-time", "2", url("/ping")}).exit_code == 0; }

 private:
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::uint16_t port_;
  TempDir dir_;
  int sent_ = 0;
};

// A set the phone was told is stored, with the names the replies gave.
struct Acknowledged {
  std::string image_bytes, thumbnail_bytes;
  std::string image_name, thumbnail_name;
};

class UploadKilled : public ::testing::Test {
 protected:
  // Sends the set's two parts to a server that dies at `die_at`; the set when both were
  // answered 1. The server is gone when this returns.
  std::optional<Acknowledged> send_to_dying_server(int die_at, const Part& image,
                                                   const Part& thumbnail) {
    const std::uint16_t port = free_loopback_port();
    const pid_t child = ::fork();
    if (child == 0) serve_until_killed(dir_.path(), port, die_at);
    Phone phone(port);
    EXPECT_TRUE(eventually([&] { return phone.serving(); }));
    std::optional<Acknowledged> acknowledged;
    if (const auto image_name = phone.send(image))
      if (const auto thumbnail_name = phone.send(thumbnail))
        acknowledged = Acknowledged{image.bytes, thumbnail.bytes, *image_name, *thumbnail_name};
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return acknowledged;
  }

  // The set is whole: its record names the replied names in one month, and those names hold and
  // download its bytes.
  void expect_whole(const std::string& set_id, const Acknowledged& set, Phone& phone) {
    const auto rows =
        query(store::tree::database_path(dir_.path()),
              "SELECT image_path, compressed, subdir FROM files WHERE id = '" + set_id + "'");
    ASSERT_EQ(rows.size(), 1u) << set_id;
    EXPECT_EQ(rows[0], (Row{set.image_name, set.thumbnail_name, "2023-11"})) << set_id;
    EXPECT_EQ(phone.download(false, set.image_name), set.image_bytes) << set_id;
    EXPECT_EQ(phone.download(true, set.thumbnail_name), set.thumbnail_bytes) << set_id;
  }

  TempDir dir_;
};

TEST_F(UploadKilled, AtEveryStepOfANewSetAndOfAResendTheAnsweredSetsStayWhole) {
  // The new sets that were answered; X, sent again every round, is checked on its own, since a
  // version whose record was written before the kill took its reply may stand in its place.
  std::map<std::string, Acknowledged> stored;
  // Set X is stored once before the kills; every round sends it again with other bytes, beside a
  // new set of the round.
  const auto x_image = [](int round) {
    return Part{"X", false, "IMG_0001.JPG", fmt::format("x image {}", round)};
  };
  const auto x_thumb = [](int round) {
    return Part{"X", true, "IMG_0001.JPG", fmt::format("x thumb {}", round)};
  };
  ASSERT_TRUE(send_to_dying_server(1'000, x_image(0), x_thumb(0)));

  bool ran_through = false;
  for (int step = 1; !ran_through && step <= 60; ++step) {
    SCOPED_TRACE(fmt::format("killed at step {}", step));
    // A resend of X, and a new set that meets X's name in the same month.
    const std::string new_set = fmt::format("N{}", step);
    const auto resent = send_to_dying_server(step, x_image(step), x_thumb(step));
    const auto fresh =
        send_to_dying_server(step, Part{new_set, false, "IMG_0001.JPG", new_set + " image"},
                             Part{new_set, true, "IMG_0001.JPG", new_set + " thumb"});
    if (fresh) stored[new_set] = *fresh;
    ran_through = resent && fresh;

    // The restart: the folder is prepared again and served.
    auto served = server::run_server(
        server::make_server_state_to_prepare(dir_.path(), platform::system_calls()), "127.0.0.1:0");
    ASSERT_TRUE(served);
    Phone phone(served->port());
    for (const auto& [set_id, set] : stored) expect_whole(set_id, set, phone);
    // X is whole in one of its versions whatever was answered.
    const auto x = query(store::tree::database_path(dir_.path()),
                         "SELECT image_path, compressed FROM files WHERE id = 'X'");
    ASSERT_EQ(x.size(), 1u);
    const std::string image = phone.download(false, *x[0][0]);
    const std::string thumb = phone.download(true, *x[0][1]);
    ASSERT_TRUE(image.starts_with("x image ")) << image;
    EXPECT_EQ(thumb, "x thumb " + image.substr(8)) << "a mixed set";
    if (resent) {
      EXPECT_EQ(image, x_image(step).bytes) << "the answered resend";
      EXPECT_EQ(resent->image_name, *x[0][0]);
      EXPECT_EQ(resent->thumbnail_name, *x[0][1]);
    }
    EXPECT_TRUE(fs::is_empty(store::tree::staging_path(dir_.path())));
  }
  EXPECT_TRUE(ran_through) << "the uploads never ran to their end";
}

}  // namespace
}  // namespace fennimo::testing
