#include "server/downloads.hpp"

namespace fennimo::server {

Reply origin_download_handler(const ServerState&, std::string_view) {
  return text_reply(501, "text/plain; charset=utf-8", "downloads are not available yet");
}

Reply compressed_download_handler(const ServerState&, std::string_view) {
  return text_reply(501, "text/plain; charset=utf-8", "downloads are not available yet");
}

}  // namespace fennimo::server
