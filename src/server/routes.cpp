/*
 * Builds the routing table of the six routes, pairing each path with how its handler runs:
 * immediately for the root and ping, on the blocking pool for the listing and both downloads, and
 * with a body reader for uploads. Every lambda captures the ServerState by value, which copies its
 * shared pointers, so all handlers reach the same guarded folder and the same counters as the
 * application.
 */
#include "server/routes.hpp"

#include <nlohmann/json.hpp>

#include "server/downloads.hpp"
#include "server/listing.hpp"
#include "server/upload.hpp"

namespace fennimo::server {

using http::Reply;
using http::Request;

http::Router build_router(const ServerState& state) {
  return {
      {"GET", "/", http::Immediate{[](const Request&) { return root_handler(); }}},
      {"GET", "/ping", http::Immediate{[](const Request&) { return ping_handler(); }}},
      {"GET", "/data", data_route(state)},
      {"POST", "/upload", http::ReadsBody{[state](const Request& request) {
         // A bad boundary or an absent folder comes back as a reply here, before any body byte is
         // read.
         return Upload::begin(state, request.content_type);
       }}},
      {"GET", "/origin/download/:filename", http::OnBlockingPool{[state](const Request& request) {
         return origin_download_handler(state, request.parameter);
       }}},
      {"GET", "/compressed/download/:filename",
       http::OnBlockingPool{[state](const Request& request) {
         return compressed_download_handler(state, request.parameter);
       }}},
  };
}

Reply root_handler() {
  return http::text_reply(200, "text/plain; charset=utf-8", "文件服务 - 上传和下载文件");
}

Reply ping_handler() {
  // Code 1 is the same success code the upload reply uses.
  return http::json_reply(200, nlohmann::json{{"code", 1}, {"message", "Successfully"}});
}

}  // namespace fennimo::server
