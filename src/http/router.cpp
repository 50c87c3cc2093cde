#include "server/routes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "server/download_names.hpp"

namespace fennimo::server {
namespace {

constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

struct PathMatch {
  RouteId id;
  std::string_view raw_filename;
};

constexpr std::string_view origin_prefix = "/origin/download/";
constexpr std::string_view compressed_prefix = "/compressed/download/";

// A ":filename" parameter is exactly one non-empty segment.
std::optional<std::string_view> parameter_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

std::optional<PathMatch> match_path(std::string_view path) {
  if (path == "/") return PathMatch{RouteId::root, {}};
  if (path == "/ping") return PathMatch{RouteId::ping, {}};
  if (path == "/data") return PathMatch{RouteId::data, {}};
  if (path == "/upload") return PathMatch{RouteId::upload, {}};
  if (auto name = parameter_after(path, origin_prefix))
    return PathMatch{RouteId::origin_download, *name};
  if (auto name = parameter_after(path, compressed_prefix))
    return PathMatch{RouteId::compressed_download, *name};
  return std::nullopt;
}

std::string_view allowed_methods(RouteId id) {
  return id == RouteId::upload ? "POST" : "GET,HEAD";
}

bool method_allowed(RouteId id, std::string_view method) {
  if (id == RouteId::upload) return method == "POST";
  return method == "GET" || method == "HEAD";
}

Reply preflight_reply(std::optional<RouteId> route) {
  Reply reply = empty_reply(200);
  if (route) reply.headers.push_back({"allow", std::string(allowed_methods(*route))});
  // The connection adds the origin and vary headers, as to every reply.
  reply.headers.push_back({"access-control-allow-methods", "*"});
  reply.headers.push_back({"access-control-allow-headers", "*"});
  return reply;
}

}  // namespace

namespace {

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
  return target;
}

}  // namespace

Routing route_request(std::string_view method, std::string_view target) {
  target = origin_form(target);
  const std::string_view path = target.substr(0, target.find('?'));
  const auto match = match_path(path);

  if (method == "OPTIONS")
    return preflight_reply(match ? std::optional<RouteId>(match->id) : std::nullopt);
  if (!match) return empty_reply(404);
  if (!method_allowed(match->id, method)) {
    Reply reply = empty_reply(405);
    reply.headers.push_back({"allow", std::string(allowed_methods(match->id))});
    return reply;
  }
  if (match->id != RouteId::origin_download && match->id != RouteId::compressed_download)
    return RouteMatch{match->id, {}};

  std::string filename = percent_decode(match->raw_filename);
  if (!is_valid_utf8(filename))
    return text_reply(400, "text/plain; charset=utf-8", "Invalid URL: Invalid UTF-8 in `filename`");
  return RouteMatch{match->id, std::move(filename)};
}

void add_cors_headers(Reply& reply) {
  reply.headers.push_back({"access-control-allow-origin", "*"});
  for (auto& header : reply.headers) {
    if (header.name == "vary") {
      header.value += ", ";
      header.value += vary_value;
      return;
    }
  }
  reply.headers.push_back({"vary", std::string(vary_value)});
}

Reply root_handler() {
  return text_reply(200, "text/plain; charset=utf-8", "文件服务 - 上传和下载文件");
}

Reply ping_handler() {
  return json_reply(200, nlohmann::json{{"code", 1}, {"message", "Successfully"}});
}

}  // namespace fennimo::server
