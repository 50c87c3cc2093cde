// How a connection ends on the wire: the reply written before the close reaches the peer whole,
// whatever the peer still sends, and an HTTP/1.0 download is delimited by the close itself.

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/server_fixture.hpp"

namespace fennimo::testing {
namespace {

using namespace std::chrono_literals;

// Bytes that show a lost, repeated or shifted piece of the file.
std::string patterned_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 4093);
  return bytes;
}

// The reply's headers but those named, in the order sent.
std::vector<std::pair<std::string, std::string>> headers_without(
    const HttpResponse& reply, const std::vector<std::string_view>& names) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& header : reply.headers) {
    const bool named = std::ranges::any_of(names, [&](std::string_view name) {
      return strcasecmp(header.first.c_str(), name.data()) == 0;
    });
    if (!named) kept.push_back(header);
  }
  return kept;
}

class ClosingWire : public ServerTest {
 protected:
  ClosingWire() {
    // Pieces smaller than the files, so a body crosses several of them.
    server_options_.piece_size = std::size_t{64} * 1024;
  }
  void SetUp() override {
    ServerTest::SetUp();
    write_file(dir_ / "origin" / "big.bin", big_);
  }

  const std::string big_ = patterned_bytes(std::size_t{2} * 1024 * 1024 + 1000);
};

TEST_F(ClosingWire, TheLastReplyArrivesWholeThoughThePeerSendsMoreBeforeReadingIt) {
  const std::string download = "GET /origin/download/big.bin HTTP/1.1\r\nhost: x\r\n";
  struct Case {
    std::string name;
    std::string requests;       // sent at once
    std::vector<int> statuses;  // the replies before the close
    bool download_closes;       // the download's own reply says the connection ends
  };
  const Case cases[] = {
      {"connection: close", download + "connection: close\r\n\r\n", {200}, true},
      {"a malformed header after the download",
       download + "\r\nGET /ping HTTP/1.1\r\nhost: x\r\nno colon here\r\n\r\n",
       {200, 400},
       false},
      {"an HTTP/1.0 download", "GET /origin/download/big.bin HTTP/1.0\r\n\r\n", {200}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection client(port_);
    client.send(c.requests);
    // The server has put what it could of the body on the wire and closes; this request meets
    // the closing connection before the peer reads a byte.
    std::this_thread::sleep_for(100ms);
    client.send("GET /ping HTTP/1.1\r\nhost: x\r\n\r\n");
    std::vector<int> statuses;
    HttpResponse first;
    ASSERT_NO_THROW({
      first = client.read_response();
      statuses.push_back(first.status);
      for (std::size_t i = 1; i < c.statuses.size(); ++i)
        statuses.push_back(client.read_response().status);
    });
    EXPECT_EQ(first.body.size(), big_.size());
    EXPECT_TRUE(first.body == big_);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(first.header("connection") == "close", c.download_closes);
    // The request after the close is not answered, and the connection ends without a reset.
    EXPECT_NO_THROW(EXPECT_TRUE(client.closed_by_peer()));
  }
}

TEST_F(ClosingWire, APeerThatKeepsSendingAfterTheLastReplyIsCutOffWithinSeconds) {
  HttpConnection client(port_);
  const auto reply = client.request("GET", "/ping", "connection: close\r\n");
  ASSERT_EQ(reply.status, 200);
  const std::string noise(std::size_t{16} * 1024, 'n');
  const auto start = std::chrono::steady_clock::now();
  bool cut_off = false;
  while (!cut_off && std::chrono::steady_clock::now() - start < 20s) {
    try {
      client.send(noise);
    } catch (const std::runtime_error&) {
      cut_off = true;
    }
  }
  EXPECT_TRUE(cut_off);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ClosingWire, ALingeringConnectionGivesItsPlaceBackThoughThePeerStaysSilent) {
  server_.reset();
  server_options_.connection_cap = 1;
  ServerTest::SetUp();
  HttpConnection silent(port_);
  ASSERT_EQ(silent.request("GET", "/ping", "connection: close\r\n").status, 200);
  ASSERT_TRUE(silent.closed_by_peer());
  // The peer neither sends nor closes its side; the server does not wait for it for long.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        try {
          return HttpConnection(port_).request("GET", "/ping").status == 200;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ClosingWire, AnHttp10DownloadHasNoChunksAndEndsWithTheConnection) {
  struct Case {
    std::string name;
    std::string file;
    std::string extra_headers;
  };
  const Case cases[] = {
      {"several pieces and a short last chunk", big_, ""},
      {"an empty file", "", ""},
      {"keep-alive asked for", "0123456789", "connection: keep-alive\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "origin" / "a.jpg", c.file);
    const auto chunked = HttpConnection(port_).request("GET", "/origin/download/a.jpg");
    ASSERT_EQ(chunked.header("transfer-encoding"), "chunked");

    HttpConnection client(port_);
    client.send("GET /origin/download/a.jpg HTTP/1.0\r\n" + c.extra_headers + "\r\n");
    HttpResponse plain;
    ASSERT_NO_THROW(plain = client.read_response());
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(plain.header("transfer-encoding"));
    EXPECT_FALSE(plain.header("content-length"));
    EXPECT_EQ(plain.header("connection"), "close");
    EXPECT_EQ(headers_without(plain, {"connection", "date"}),
              headers_without(chunked, {"transfer-encoding", "date"}));
    EXPECT_EQ(plain.body.size(), c.file.size());
    EXPECT_TRUE(plain.body == c.file);
    EXPECT_NO_THROW(EXPECT_TRUE(client.closed_by_peer()));
  }

  // A real client of HTTP/1.0 reads the same bytes and sees a clean end.
  write_file(dir_ / "origin" / "a.jpg", big_);
  const auto curl = run_curl({"-s", "--http1.0", url("/origin/download/a.jpg")});
  EXPECT_EQ(curl.exit_code, 0);
  EXPECT_TRUE(curl.output == big_);
}

// The file shrinks while a slow client reads it, so the server cannot finish the body. A chunked
// client sees the last chunk missing; without chunks only a reset tells the client the body is not
// whole, never an orderly end.
TEST_F(ClosingWire, ADownloadCutShortIsNeverEndedAsIfItWereWhole) {
  const std::string large = patterned_bytes(std::size_t{10} * 1024 * 1024);
  // Cut inside a chunk, and where a piece the server has not sent yet begins.
  for (const auto& [version, cut] :
       {std::pair{"HTTP/1.1", std::size_t{1}}, std::pair{"HTTP/1.0", std::size_t{1}},
        std::pair{"HTTP/1.1", std::size_t{4} * 1024 * 1024},
        std::pair{"HTTP/1.0", std::size_t{4} * 1024 * 1024}}) {
    SCOPED_TRACE(std::string(version) + ", cut to " + std::to_string(cut));
    write_file(dir_ / "origin" / "shrinking.bin", large);
    HttpConnection client(port_, 4096);
    client.send("GET /origin/download/shrinking.bin " + std::string(version) +
                "\r\nhost: x\r\n\r\n");
    client.receive(server_options_.piece_size + 100);
    // Quiet long enough for the server to give its pieces back and read them again later.
    std::this_thread::sleep_for(300ms);
    std::filesystem::resize_file(dir_ / "origin" / "shrinking.bin", cut);
    try {
      const HttpResponse reply = client.read_response();
      EXPECT_EQ(reply.body.size(), large.size()) << "a short body ended as if it were whole";
    } catch (const std::exception&) {
      // a reset or a cut chunk: the client knows the body is not whole
    }
  }
}

// A reader that takes the body in bites with pauses longer than the server keeps its pieces for
// a quiet peer: every piece given back and taken up again goes on where the reader stopped, at
// every size around the chunk and the piece, chunked or not.
TEST_F(ClosingWire, ADownloadTakenUpAgainAfterEveryPauseArrivesExact) {
  const std::size_t piece = server_options_.piece_size;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4097}, piece - 1, piece,
        piece + 1, 2 * piece + 4097, 5 * piece + 123, std::size_t{6} * 1024 * 1024 + 4097}) {
    for (const std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::string(version));
      const std::string bytes = patterned_bytes(size);
      write_file(dir_ / "origin" / "bites.bin", bytes);
      HttpConnection client(port_, 4096);
      client.send("GET /origin/download/bites.bin " + std::string(version) + "\r\nhost: x\r\n\r\n");
      // Never more than the body itself, which the reply's wire holds at least. A body larger
      // than what the kernel buffers on the way makes the server meet a quiet peer mid-piece.
      const std::size_t bite = std::max<std::size_t>(30'000, size / 12);
      for (std::size_t taken = bite; taken < size; taken += bite) {
        client.receive(taken);
        std::this_thread::sleep_for(150ms);
      }
      const HttpResponse reply = client.read_response();
      EXPECT_EQ(reply.status, 200);
      EXPECT_TRUE(reply.body == bytes) << "got " << reply.body.size() << " bytes";
    }
  }
}

// A client that sends its whole body before it reads the reply, as many phones' HTTP stacks do,
// while the server answered at once without reading it: the drained body must not end in a
// reset that drops the reply.
TEST_F(ClosingWire, AClientThatSendsAWholeUnreadBodyBeforeReadingGetsTheReply) {
  const std::string body(std::size_t{8} * 1024 * 1024, 'x');
  HttpConnection client(port_);
  client.send(
      "POST /upload HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data\r\n"
      "content-length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  client.send(body);
  const HttpResponse reply = client.read_response();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(ClosingWire, AnHttp10RequestKeepsTheLengthOfATextReplyAndHeadSendsNoChunks) {
  HttpConnection ping(port_);
  ping.send("GET /ping HTTP/1.0\r\n\r\n");
  const auto text = ping.read_response();
  EXPECT_EQ(text.header("content-length"), "35");
  EXPECT_FALSE(text.header("transfer-encoding"));
  EXPECT_EQ(text.body, R"({"code":1,"message":"Successfully"})");

  write_file(dir_ / "origin" / "a.jpg", "abc");
  HttpConnection head(port_);
  head.send("HEAD /origin/download/a.jpg HTTP/1.0\r\n\r\n");
  const auto headers = head.read_response(true);
  EXPECT_EQ(headers.status, 200);
  EXPECT_FALSE(headers.header("transfer-encoding"));
  EXPECT_FALSE(headers.header("content-length"));
  EXPECT_EQ(headers.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(head.closed_by_peer());
}

}  // namespace
}  // namespace fennimo::testing
