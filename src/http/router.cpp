/*
 * Resolves one request either to the route that will handle it or to a reply the HTTP layer sends
 * itself. route_request reduces an absolute-form target to its path and drops the query. It then
 * scans the routes in order for an exact path, or for a prefix followed by one ":name" segment.
 * From there it answers OPTIONS with a preflight, no match with 404 and a wrong method with 405.
 * Otherwise it percent-decodes the segment and rejects invalid UTF-8 with 400. add_cors_headers
 * stands apart and is applied to each outgoing reply.
 */
#include "http/router.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace fennimo::http {
namespace {

constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

struct PathMatch {
  const Route* route;
  std::string_view raw_parameter;
};

// A ":name" parameter is exactly one non-empty segment.
std::optional<std::string_view> parameter_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  // A slash in the rest means more than one segment: with prefix "/files/", "/files/a/b" and
  // "/files/" both fail.
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

bool has_parameter(const Route& route) {
  const auto last = route.path.rfind('/');
  // For "/files/:name" the last '/' is at 6 and the ':' at 7, so it counts as a parameter route; a
  // path ending in '/' does not.
  return last != std::string::npos && last + 1 < route.path.size() && route.path[last + 1] == ':';
}

std::optional<PathMatch> match_path(const Router& router, std::string_view path) {
  // The first route that matches wins, in registration order.
  for (const auto& route : router) {
    if (!has_parameter(route)) {
      if (path == route.path) return PathMatch{&route, {}};
      continue;
    }
    const std::string_view prefix =
        std::string_view(route.path).substr(0, route.path.rfind('/') + 1);
    if (auto parameter = parameter_after(path, prefix)) return PathMatch{&route, *parameter};
  }
  return std::nullopt;
}

std::string allowed_methods(const Route& route) {
  // A GET route serves HEAD too, so both are advertised.
  return route.method == "GET" ? "GET,HEAD" : route.method;
}

bool method_allowed(const Route& route, std::string_view method) {
  if (route.method == "GET") return method == "GET" || method == "HEAD";
  return method == route.method;
}

Reply preflight_reply(const Route* route) {
  Reply reply = empty_reply(200);
  // With no matching route, the preflight is still a 200, only without an allow header.
  if (route != nullptr) reply.headers.push_back({"allow", allowed_methods(*route)});
  // The response writer adds the origin and vary headers, as to every reply.
  reply.headers.push_back({"access-control-allow-methods", "*"});
  reply.headers.push_back({"access-control-allow-headers", "*"});
  return reply;
}

// The path of an absolute-form target ("http://host:5100/ping"), which a server must accept as
// well as the origin form; the authority says nothing here.
std::string_view origin_form(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      continue;
    const std::string_view rest = target.substr(scheme.size());
    const auto path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return "/";
    if (rest[path] == '?') return "/";
    return rest.substr(path);
  }
  // An origin-form target passes through unchanged.
  return target;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Routing route_request(const Router& router, std::string_view method, std::string_view target) {
  target = origin_form(target);
  const std::string_view path = target.substr(0, target.find('?'));
  const auto match = match_path(router, path);

  // OPTIONS is answered before the 404 and 405 checks, so an unknown path still gets a preflight.
  if (method == "OPTIONS") return preflight_reply(match ? match->route : nullptr);
  if (!match) return empty_reply(404);
  if (!method_allowed(*match->route, method)) {
    Reply reply = empty_reply(405);
    reply.headers.push_back({"allow", allowed_methods(*match->route)});
    return reply;
  }
  // A route with a parameter never matches an empty one.
  if (match->raw_parameter.empty()) return RouteMatch{match->route, {}};

  std::string parameter = percent_decode(match->raw_parameter);
  if (!is_valid_utf8(parameter)) {
    const std::string_view route_path = match->route->path;
    return text_reply(400, "text/plain; charset=utf-8",
                      fmt::format("Invalid URL: Invalid UTF-8 in `{}`",
                                  route_path.substr(route_path.rfind('/') + 2)));
  }
  return RouteMatch{match->route, std::move(parameter)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%'; a trailing "%4" or a non-hex "%zz" is copied
    // as is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%C3" gives 12*16+3 = 195; any byte can come out, '/' included, which is why UTF-8
        // validity is checked afterwards.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void add_cors_headers(Reply& reply) {
  reply.headers.push_back({"access-control-allow-origin", "*"});
  for (auto& header : reply.headers) {
    // An existing vary header is extended rather than duplicated; only a name spelled exactly
    // "vary" is found.
    if (header.name == "vary") {
      header.value += ", ";
      header.value += vary_value;
      return;
    }
  }
  reply.headers.push_back({"vary", std::string(vary_value)});
}

}  // namespace fennimo::http
