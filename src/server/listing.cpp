#include "server/listing.hpp"

namespace fennimo::server {

Reply data_handler(const ServerState&) {
  return text_reply(501, "text/plain; charset=utf-8", "listing is not available yet");
}

}  // namespace fennimo::server
