#pragma once

// The route table of the LAN interface and the answers that the HTTP layer gives without a
// handler: no route (404), wrong method (405), CORS preflight, undecodable names (400). Each route
// says how its handler runs, so the connection dispatches in one place.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "http/reply.hpp"

namespace fennimo::http {

// What a handler learns of its request.
struct Request {
  std::string_view content_type;
  std::string parameter;  // a ":name" path segment, percent-decoded and valid UTF-8
};

// A request body pushed in as it arrives, piece by piece, on the blocking pool.
class BodyConsumer {
 public:
  virtual ~BodyConsumer() = default;
  // The next bytes of the body, in order. False once the consumer has failed inside: the rest
  // of the body would change nothing, and the reply can go out at once.
  virtual bool feed(std::string_view bytes) = 0;
  // The body has ended, or its reading failed (the transport's error text).
  virtual void end(std::optional<Error> read_error) = 0;
  // The reply, once the body has ended.
  virtual Reply finish() = 0;
  // The reply when the server failed inside on the way (memory ran out), in place of end and
  // finish; the consumer is dropped after it.
  virtual Reply internal_failure() const { return empty_reply(500); }
};

// Runs on the I/O thread: it must not wait for anything.
struct Immediate {
  std::function<Reply(const Request&)> run;
};
// Runs on the blocking pool: it may touch the disk and the database. A handler whose reply text
// may be large says how large it expects it: that much of the transfer budget is taken before
// it runs (waiting for it when the budget is spent), and the text's true size is held while it
// goes out.
struct OnBlockingPool {
  std::function<Reply(const Request&)> run;
  std::function<std::size_t()> expected_reply_bytes = {};
};
// Reads the body: begins on the blocking pool, then takes the body; a reply at once when the
// request cannot begin (the body is then left unread).
struct ReadsBody {
  std::function<std::expected<std::unique_ptr<BodyConsumer>, Reply>(const Request&)> begin;
};

struct Route {
  std::string method;  // "GET" (HEAD is served by it too) or "POST"
  std::string path;    // matched exactly; a last segment ":name" matches one non-empty segment
  std::variant<Immediate, OnBlockingPool, ReadsBody> handler;
};

// In registration order; at most one route a path.
using Router = std::vector<Route>;

struct RouteMatch {
  const Route* route;
  std::string parameter;
};

// Either the route that handles the request, or the reply that the HTTP layer sends itself.
using Routing = std::variant<RouteMatch, Reply>;

// `method` as sent on the request line, `target` the request target (query string allowed).
Routing route_request(const Router& router, std::string_view method, std::string_view target);

// Percent-decoding of one path segment; malformed escapes stay as they are.
std::string percent_decode(std::string_view text);

// Adds the CORS headers that every reply carries, preflight answers included.
void add_cors_headers(Reply& reply);

}  // namespace fennimo::http
