// Many peers that stop in the middle of a transfer, against the real server process: what they
// cost it, that everyone else is still answered beside them, and that memory running out ends
// connections, never the server.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/folder_tree.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/multipart_body.hpp"
#include "support/sanitizers.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"
#include "support/upload_files.hpp"

namespace fennimo::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t stalled_each = 500;
// What 500 stalled uploads and 500 stalled downloads may add to the server's resident memory:
// the transfer budget (64 MiB), which a waiting connection holds none of. Measured: 15 MiB
// (before the budget: 2 GB).
[[maybe_unused]] constexpr std::size_t rss_growth_bound_kib = 64 * 1024;

constexpr std::string_view boundary = "B";
constexpr std::string_view stalled_upload =
    "POST /upload HTTP/1.1\r\nhost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
    "Content-Length: 1000000000\r\n\r\n--B\r\n";
constexpr std::string_view download = "GET /origin/download/big.bin HTTP/1.1\r\nhost: x\r\n\r\n";

std::size_t status_kib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stoul(line.substr(key.size() + 1));
  return 0;
}

void allow_many_sockets() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

std::string real_upload(std::uint16_t port, const std::string& id) {
  const std::string body =
      form_body(boundary, {text_part("type", "1"), text_part("mediaType", "1"), text_part("Id", id),
                           text_part("originType", "1"),
                           file_part("IMG_0001.HEIC", random_bytes(2 << 20, 5))});
  HttpConnection c(port);
  c.send(upload_request_head(boundary, body.size()) + body);
  return c.read_response().body;
}

class StalledTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    allow_many_sockets();
    ASSERT_TRUE(server_.ready()) << server_.output();
    write_file(store::tree::origin_path(dir_.path()) / "big.bin", random_bytes(8 << 20, 9));
  }
  // Each stalled upload has sent its header and the first delimiter, each stalled download has
  // its reply begun and reads no more through a 4 KiB window. `refusals_allowed`: a server short
  // of memory may close some of them at once, which the peer meets as an error.
  void stall(std::size_t each, bool refusals_allowed = false) {
    const auto held = [&](auto&& begin) {
      try {
        begin();
      } catch (const std::exception&) {
        if (!refusals_allowed) throw;
      }
    };
    for (std::size_t i = 0; i < each; ++i)
      held([&] {
        held_.push_back(std::make_unique<HttpConnection>(server_.port()));
        held_.back()->send(stalled_upload);
      });
    for (std::size_t i = 0; i < each; ++i)
      held([&] {
        held_.push_back(std::make_unique<HttpConnection>(server_.port(), 4096));
        held_.back()->send(download);
        held_.back()->receive(100);
      });
  }

  TempDir dir_;
  ServeProcess server_{dir_.path()};
  std::vector<std::unique_ptr<HttpConnection>> held_;
};

TEST_F(StalledTransfers, FiveHundredOfEachCostLittleAndEveryoneElseIsAnswered) {
  [[maybe_unused]] const std::size_t before = status_kib(server_.pid(), "VmRSS:");
  stall(stalled_each);
  std::this_thread::sleep_for(1s);  // every transfer has met its quiet peer
  [[maybe_unused]] const std::size_t with = status_kib(server_.pid(), "VmRSS:");
#ifndef FENNIMO_SANITIZED
  // The sanitizers keep freed memory in quarantine and shadow what is used: the bound is the
  // plain build's.
  EXPECT_LT(with - before, rss_growth_bound_kib)
      << "RSS " << before << " KiB before, " << with << " KiB beside the stalled transfers";
#endif

  const auto start = std::chrono::steady_clock::now();
  HttpConnection c(server_.port());
  EXPECT_EQ(c.request("GET", "/ping").body, R"({"code":1,"message":"Successfully"})");
  EXPECT_EQ(c.request("GET", "/data").body, R"({"code":1,"fileList":[]})");
  EXPECT_EQ(real_upload(server_.port(), "beside-stalled"),
            R"({"code":1,"filename":"IMG_0001.HEIC","message":"File uploaded successfully"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// With the address space this tight, an allocation that failed inside the I/O library would end
// the process (Boost 1.74 starts an operation in a noexcept await_suspend): the server keeps a
// reserve free instead, refusing pieces and connections that would eat into it.
TEST_F(StalledTransfers, MemoryThatRunsOutEndsConnectionsAndTheServerGoesOn) {
#ifdef FENNIMO_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtimes need address space of their own";
#endif
  // Less room than the transfer budget wants (64 MiB): under load, pieces cannot all be had.
  const std::size_t size_kib = status_kib(server_.pid(), "VmSize:");
  const rlimit limit{(size_kib + 40 * 1024) * 1024, (size_kib + 40 * 1024) * 1024};
  ASSERT_EQ(::prlimit(server_.pid(), RLIMIT_AS, &limit, nullptr), 0);

  stall(100, true);
  // Downloads that read as fast as they can, all at once, each wanting two pieces.
  std::vector<std::unique_ptr<HttpConnection>> readers;
  for (int i = 0; i < 200; ++i) {
    try {
      readers.push_back(std::make_unique<HttpConnection>(server_.port()));
      readers.back()->send(download);
    } catch (const std::exception&) {
      // a connection the server closed at once
    }
  }
  for (auto& reader : readers) {
    try {
      reader->read_response();
    } catch (const std::exception&) {
      // a connection the server ended: what the test is about
    }
  }
  for (int i = 0; i < 20; ++i) {
    try {
      real_upload(server_.port(), "under-limit-" + std::to_string(i));
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(alive(server_.pid())) << server_.output();
  EXPECT_NE(server_.output().find("std::bad_alloc"), std::string::npos)
      << "the limit never bit, so nothing was shown";

  readers.clear();
  held_.clear();
  EXPECT_TRUE(eventually(
      [&] {
        try {
          return HttpConnection(server_.port()).request("GET", "/ping").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s));
  EXPECT_TRUE(alive(server_.pid()));
}

}  // namespace
}  // namespace fennimo::testing
