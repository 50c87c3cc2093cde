// The HTTP layer's own behaviour on the wire: routes, stack answers, CORS, HEAD, keep-alive.

#include <gtest/gtest.h>

#include "http/framing.hpp"
#include "http/server.hpp"
#include "server/routes.hpp"
#include "server/transfer_server.hpp"
#include "support/server_fixture.hpp"

namespace fennimo::testing {
namespace {

constexpr std::string_view vary =
    "origin, access-control-request-method, access-control-request-headers";

// Every reply in these tests carries these CORS headers; the counts catch a header the server adds
// twice even when the value looks right.
void expect_cors(const HttpResponse& r) {
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("vary"), vary);
  EXPECT_EQ(r.header_count("access-control-allow-origin"), 1u);
  EXPECT_EQ(r.header_count("vary"), 1u);
}

using FrameWire = ServerTest;

// The banner must be 200 plain UTF-8 text with the shared CORS headers; its size is checked on its
// own because 36 is a byte count, which the HEAD test below expects in content-length.
TEST_F(FrameWire, BannerIsThe36BytePlainText) {
  HttpConnection c(port_);
  const auto r = c.request("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "文件服务 - 上传和下载文件");
  EXPECT_EQ(r.body.size(), 36u);
  expect_cors(r);
}

// HEAD must report the GET's content-length of 36 yet send no body; the ping on the same
// connection then shows no stray bytes were left on the wire to be taken for its reply.
TEST_F(FrameWire, HeadSendsTheHeadersWithoutTheBodyAndKeepsTheConnection) {
  HttpConnection c(port_);
  const auto head = c.request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "36");
  EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
  const auto ping = c.request("GET", "/ping");
  EXPECT_EQ(ping.body, R"({"code":1,"message":"Successfully"})");
}

TEST_F(FrameWire, PingIsExactly35BytesOfJson) {
  HttpConnection c(port_);
  const auto r = c.request("GET", "/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("content-length"), "35");
  EXPECT_EQ(r.body, R"({"code":1,"message":"Successfully"})");
  expect_cors(r);
}

// Routing is exact: a trailing slash, another letter case, or a download path missing its name or
// carrying extra segments all miss. One connection serves the whole loop, so each 404 must frame
// its empty body with content-length 0 for the next request to be read.
TEST_F(FrameWire, PathsWithoutARouteAnswer404WithAnEmptyBody) {
  HttpConnection c(port_);
  for (const char* path : {"/ping/", "/PING", "/origin/download", "/origin/download/",
                           "/compressed/download/a/b", "/nothing", "/upload/"}) {
    SCOPED_TRACE(path);
    const auto r = c.request("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-length"), "0");
    expect_cors(r);
  }
  // An unknown path is 404 even for a method no route has, so 405 is only chosen once a path
  // matches.
  EXPECT_EQ(c.request("DELETE", "/nothing").status, 404);
}

// allow lists the matched route's methods, comma-separated without spaces; a route answering GET
// also answers HEAD.
TEST_F(FrameWire, WrongMethodAnswers405WithTheAllowHeader) {
  HttpConnection c(port_);
  const auto post_ping = c.request("POST", "/ping");
  EXPECT_EQ(post_ping.status, 405);
  EXPECT_EQ(post_ping.header("allow"), "GET,HEAD");
  EXPECT_EQ(post_ping.body, "");
  expect_cors(post_ping);
  const auto get_upload = c.request("GET", "/upload");
  EXPECT_EQ(get_upload.status, 405);
  EXPECT_EQ(get_upload.header("allow"), "POST");
  EXPECT_EQ(c.request("PUT", "/origin/download/a.jpg").header("allow"), "GET,HEAD");
}

// OPTIONS never ends in 404 or 405: on a route it adds that route's allow, on no route it leaves
// allow out, and both give the preflight headers.
TEST_F(FrameWire, OptionsIsAPreflightOnEveryPath) {
  HttpConnection c(port_);
  const auto routed = c.request("OPTIONS", "/upload");
  EXPECT_EQ(routed.status, 200);
  EXPECT_EQ(routed.body, "");
  EXPECT_EQ(routed.header("allow"), "POST");
  EXPECT_EQ(routed.header("access-control-allow-methods"), "*");
  EXPECT_EQ(routed.header("access-control-allow-headers"), "*");
  expect_cors(routed);

  const auto unrouted = c.request("OPTIONS", "/no/such/path");
  EXPECT_EQ(unrouted.status, 200);
  EXPECT_FALSE(unrouted.header("allow"));
  EXPECT_EQ(unrouted.header("access-control-allow-methods"), "*");
  expect_cors(unrouted);
}

// %FF and a trailing %C3 decode to bytes that are not valid UTF-8, a byte never used and a lead
// byte with no continuation, so the check runs on the name after percent-decoding.
TEST_F(FrameWire, DownloadNameThatIsNotUtf8OnceDecodedAnswers400) {
  HttpConnection c(port_);
  for (const char* path : {"/origin/download/%FF", "/compressed/download/a%C3"}) {
    const auto r = c.request("GET", path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `filename`");
    expect_cors(r);
  }
}

// Twenty requests in turn, then two in one write: the second request's bytes must stay buffered
// while the first is answered, and the replies are told apart by body, 36 bytes for the banner and
// the JSON for ping.
TEST_F(FrameWire, ManyRequestsShareOneConnection) {
  HttpConnection c(port_);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.request("GET", "/ping").status, 200);
  // Pipelined: both requests in one write, both answered in order.
  c.send("GET / HTTP/1.1\r\nhost: x\r\n\r\nGET /ping HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(c.read_response().body.size(), 36u);
  EXPECT_EQ(c.read_response().body, R"({"code":1,"message":"Successfully"})");
}

TEST_F(FrameWire, ConnectionCloseIsHonoured) {
  HttpConnection c(port_);
  const auto r = c.request("GET", "/ping", "connection: close\r\n");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

// The interim reply is checked byte for byte: a status line and the empty line, no fields. The
// body goes out only after it is read, so the final reply must follow it and must not be a second
// 100.
TEST_F(FrameWire, ExpectContinueIsAnsweredBeforeTheBody) {
  HttpConnection c(port_);
  c.send(
      "POST /upload HTTP/1.1\r\nhost: x\r\n"
      "content-type: multipart/form-data; boundary=XyZ\r\n"
      "expect: 100-continue\r\ncontent-length: 8\r\n\r\n");
  const auto interim = c.read_response();
  EXPECT_EQ(interim.raw_head, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("--XyZ--\r\n");
  EXPECT_NE(c.read_response().status, 100);
}

// One connection gets 400 and is closed; another promises 100 body bytes, sends 3 and drops; a
// third must still be served, so neither failure reaches the others.
TEST_F(FrameWire, AMalformedRequestAffectsOnlyItsOwnConnection) {
  HttpConnection bad(port_);
  bad.send("THIS IS NOT HTTP\r\n\r\n");
  const auto r = bad.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(bad.closed_by_peer());

  HttpConnection vanished(port_);
  vanished.send("GET /ping HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\nabc");
  vanished.close_now();

  HttpConnection good(port_);
  EXPECT_EQ(good.request("GET", "/ping").status, 200);
}

// The body's length cannot be known from these codings, so each is refused with 501 and a close;
// the close keeps the hidden GET in the body from being read as a next request. The last case adds
// a second transfer-encoding line through the codings string.
TEST_F(FrameWire, TransferCodingsOtherThanOneChunkedAre501AndEndTheConnection) {
  // The body hides a request; it must never be answered.
  const std::string hidden = "GET /data HTTP/1.1\r\nhost: x\r\n\r\n";
  for (const char* codings : {"gzip", "chunked, gzip", "identity", "gzip, chunked",
                              "chunked, chunked", "gzip\r\ntransfer-encoding: chunked"}) {
    SCOPED_TRACE(codings);
    HttpConnection c(port_);
    c.send(std::string("POST /upload HTTP/1.1\r\nhost: x\r\n"
                       "content-type: multipart/form-data; boundary=B\r\n"
                       "transfer-encoding: ") +
           codings + "\r\n\r\n" + hidden);
    const auto r = c.read_response();
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.raw_head.substr(0, r.raw_head.find("\r\n")), "HTTP/1.1 501 Not Implemented");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("connection"), "close");
    expect_cors(r);
    // Once the client is done sending, the server must have closed rather than answered the hidden
    // GET.
    c.finish_sending();
    EXPECT_TRUE(c.closed_by_peer());
  }
  // One chunked coding, in any case, is read as ever.
  HttpConnection c(port_);
  // A single chunked coding is matched without regard to case; the body here is only the zero
  // chunk.
  c.send("GET /ping HTTP/1.1\r\nhost: x\r\ntransfer-encoding: Chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_response().body, R"({"code":1,"message":"Successfully"})");
}

// A request to `path` whose header (request line, fields and the empty line) is `size` bytes:
// short fields of 8 bytes each, then one that takes what is left.
std::string header_of_size(std::size_t size, std::string_view method, std::string_view path) {
  // Starts with the request line and host; short fields of 8 bytes are added while one more still
  // leaves room for the last field's 5 + 4 bytes of framing, which needs size at least the request
  // line plus host plus 10.
  std::string head = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nhost: x\r\n";
  constexpr std::string_view short_field = "X-A: b\r\n",
                             last_start = "X-B: ", last_end = "\r\n\r\n";
  while (head.size() + short_field.size() + last_start.size() + last_end.size() < size)
    head += short_field;
  head += last_start;
  // Padding fills the last field to hit size exactly. For GET /ping at 65536: the start is 29
  // bytes, 8187 short fields bring it to 65525, "X-B: " to 65530, then 2 'b's and "\r\n\r\n" make
  // 65536.
  head += std::string(size - head.size() - last_end.size(), 'b');
  head += last_end;
  return head;
}

TEST_F(FrameWire, TheHeaderLimitCountsTheRequestLineAndAllFieldsTogether) {
  // The cases sit just on each side of 64 KiB, counted over the request line and all fields
  // together, plus cases far over it.
  constexpr std::size_t limit = std::size_t{64} * 1024;
  const std::string long_target = "/ping?" + std::string(limit, 'q');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"20,000 short fields", header_of_size(std::size_t{20'000} * 8, "GET", "/ping"), 400},
      {"short fields one byte over", header_of_size(limit + 1, "GET", "/ping"), 400},
      {"short fields up to the limit", header_of_size(limit, "GET", "/ping"), 200},
      {"one long field", "GET /ping HTTP/1.1\r\nX-Long: " + std::string(limit, 'a') + "\r\n\r\n",
       400},
      {"a long request line", "GET " + long_target + " HTTP/1.1\r\nhost: x\r\n\r\n", 400},
      {"an upload's header", header_of_size(2 * limit, "POST", "/upload"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection client(port_);
    client.send(c.request);
    const auto reply = client.read_response();
    EXPECT_EQ(reply.status, c.status);
    // A header over the limit ends its connection as well as its request.
    if (c.status == 400) {
      EXPECT_TRUE(client.closed_by_peer());
    }
    // A fresh connection after each case shows the server itself still answers.
    HttpConnection other(port_);
    EXPECT_EQ(other.request("GET", "/ping").status, 200);
  }
}

// Only the path of an absolute-form target is routed; the host part is not checked, so a foreign
// host still reaches /nothing and gets 404.
TEST_F(FrameWire, AbsoluteFormTargetsAreServedByTheirPath) {
  HttpConnection c(port_);
  const auto ping = c.request("GET", "http://127.0.0.1:" + std::to_string(port_) + "/ping");
  EXPECT_EQ(ping.body, R"({"code":1,"message":"Successfully"})");
  EXPECT_EQ(c.request("GET", "http://elsewhere/nothing").status, 404);
}

TEST_F(FrameWire, RequestsReadTheFolderThatIsCurrentNow) {
  // The banner does not read the folder; the state switch is seen by the next request's copy.
  const TempDir other;
  // serve_as_is switches the folder in state_, and current_folder must read the new one back at
  // once.
  serve_as_is(state_, other.path());
  EXPECT_EQ(server::current_folder(state_), other.path());
}

// A second bind on a port the holder still owns must fail; log.clear() drops the holder's own
// start-up records, so exactly one error record is left, with the same text as the returned error.
TEST(RunServer, ABindOnAHeldPortLogsOneRecordAndDoesNotRetry) {
  LogCapture log;
  TempDir dir;
  const server::ServerState state = server::make_server_state(dir.path(), platform::system_calls());
  auto holder = http::start_server(server::build_router(state), "127.0.0.1:0");
  ASSERT_TRUE(holder);
  const std::string address = "127.0.0.1:" + std::to_string(holder->port());
  log.clear();
  const auto served = server::run_server(state, address);
  ASSERT_FALSE(served);
  const std::string expected =
      "无法绑定 " + address + "（端口可能被占用）: Address already in use (os error 98)";
  EXPECT_EQ(served.error().error.message, expected);
  EXPECT_EQ(log.messages(log::Level::error, log::target::lib), std::vector<std::string>{expected});
}

TEST(RunServer, AnAddressThatIsNotIpv4IsABindFailure) {
  // A host name is not resolved: only an IPv4 literal binds, and anything else fails with the
  // bind-failure prefix; the empty router is never used.
  const auto bound = http::start_server({}, "localhost:5100");
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().message.starts_with("无法绑定 localhost:5100（端口可能被占用）: "));
}

}  // namespace
}  // namespace fennimo::testing

namespace fennimo::testing {
namespace {

// Splits a raw chunked body into its chunk sizes; the terminating zero chunk is left out.
std::vector<std::size_t> chunk_sizes(std::string_view raw) {
  // Each turn parses the hex size before the first CRLF, then skips the size line, the data and
  // its trailing CRLF. For "1000\r\n" + 4096 bytes + "\r\n" that is size 4096 and 4 + 2 + 4096 + 2
  // bytes removed. The input must be well formed and end in a zero chunk, which stops the loop.
  std::vector<std::size_t> sizes;
  for (;;) {
    const auto line_end = raw.find("\r\n");
    const std::size_t size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    if (size == 0) break;
    sizes.push_back(size);
    raw.remove_prefix(line_end + 2 + size + 2);
  }
  return sizes;
}

TEST_F(FrameWire, FileBodiesGoOutInChunksOfAtMost4096Bytes) {
  // 3 * 256 KiB is 786432, exactly 192 chunks of 4096, so the extra 1000 makes one short 193rd
  // chunk.
  const std::size_t size = 3 * 256 * 1024 + 1000;  // several writes and a short last chunk
  std::string bytes(size, '\0');
  // The i / 4096 term shifts the pattern once per chunk, so a repeated or misplaced chunk does not
  // match.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(dir_ / "origin" / "big.bin", bytes);

  // --raw keeps the chunk framing so the sizes can be read; the plain run below checks that curl
  // decodes it back to the file.
  const auto raw = run_curl({"-s", "--raw", url("/origin/download/big.bin")});
  ASSERT_EQ(raw.exit_code, 0);
  const auto sizes = chunk_sizes(raw.output);
  ASSERT_EQ(sizes.size(), size / 4096 + 1);
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 4096u);
  EXPECT_EQ(sizes.back(), size % 4096);
  EXPECT_TRUE(raw.output.ends_with("0\r\n\r\n"));

  const auto plain = run_curl({"-s", url("/origin/download/big.bin")});
  EXPECT_EQ(plain.output, bytes);
}

TEST(AppendChunks, FramesWholeAndPartialChunks) {
  std::string out;
  // 4097 bytes with a 4096 limit give one chunk of hex 1000 and one of a single byte; no zero
  // chunk is added, and empty input adds nothing, so no early end of body is written.
  http::append_chunks(out, std::string(4097, 'a'), 4096);
  EXPECT_EQ(out, "1000\r\n" + std::string(4096, 'a') + "\r\n1\r\na\r\n");
  out.clear();
  http::append_chunks(out, "", 4096);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace fennimo::testing
