// A running server belongs to its Server value: letting the value go stops the acceptor, ends
// every connection and waits for them, whatever a peer is doing at that moment.

#include "http/server.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/http_client.hpp"

namespace fennimo::http {
namespace {

using testing::eventually;
using testing::HttpConnection;

// What the body route's consumer went through, read by the test thread.
struct BodySeen {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> ended_with_error{false};
  std::atomic<bool> dropped{false};
};

class RecordingConsumer final : public BodyConsumer {
 public:
  explicit RecordingConsumer(std::shared_ptr<BodySeen> seen) : seen_(std::move(seen)) {}
  ~RecordingConsumer() override { seen_->dropped = true; }
  bool feed(std::string_view bytes) override {
    seen_->bytes += bytes.size();
    return true;
  }
  void end(std::optional<Error> read_error) override {
    seen_->ended_with_error = read_error.has_value();
  }
  Reply finish() override { return empty_reply(200); }

 private:
  std::shared_ptr<BodySeen> seen_;
};

Router routes(const std::shared_ptr<BodySeen>& seen) {
  return {{"GET", "/ping", Immediate{[](const Request&) { return empty_reply(200); }}},
          {"POST", "/body", ReadsBody{[seen](const Request&) {
             return std::expected<std::unique_ptr<BodyConsumer>, Reply>(
                 std::make_unique<RecordingConsumer>(seen));
           }}}};
}

class ServerLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_server(routes(seen_), "127.0.0.1:0");
    ASSERT_TRUE(started) << started.error().message;
    port_ = started->port();
    server_ = std::move(*started);
  }

  std::shared_ptr<BodySeen> seen_ = std::make_shared<BodySeen>();
  std::optional<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerLifetime, StoppingClosesThePortAndEveryConnection) {
  // Both are being served (a connection still in the listen queue would be reset instead): one
  // waits for its next request, one is in the middle of a request's header.
  HttpConnection idle(port_);
  EXPECT_EQ(idle.request("GET", "/ping").status, 200);
  HttpConnection in_header(port_);
  EXPECT_EQ(in_header.request("GET", "/ping").status, 200);
  in_header.send("GET /ping HTTP/1.1\r\nhost:");

  server_.reset();
  EXPECT_TRUE(idle.closed_by_peer());
  // Closed with its unread bytes, possibly by a reset: it ends without a reply either way.
  EXPECT_THROW(in_header.read_response(), std::runtime_error);
  EXPECT_THROW(HttpConnection{port_}, std::runtime_error);
}

TEST_F(ServerLifetime, StoppingEndsABodyThatIsStillArrivingAndDropsItsConsumer) {
  HttpConnection stalled(port_);
  stalled.send("POST /body HTTP/1.1\r\nhost: x\r\ncontent-length: 1000000\r\n\r\n0123456789");
  ASSERT_TRUE(eventually([&] { return seen_->bytes.load() == 10; }));

  // The peer sends nothing more; the server must not wait for its inactivity timeout.
  server_.reset();
  EXPECT_TRUE(seen_->ended_with_error);
  EXPECT_TRUE(seen_->dropped);
  EXPECT_TRUE(stalled.closed_by_peer());
}

TEST_F(ServerLifetime, TheRoutesAndWhatTheyHoldGoWithTheServer) {
  EXPECT_GT(seen_.use_count(), 1);
  server_.reset();
  EXPECT_EQ(seen_.use_count(), 1);
}

}  // namespace
}  // namespace fennimo::http
