#include "server/upload.hpp"

namespace fennimo::server {

struct UploadRequest {};

void UploadRequestDeleter::operator()(UploadRequest* request) const noexcept { delete request; }

std::expected<UploadRequestPtr, Reply> upload_route(const ServerState&, std::string_view) {
  return UploadRequestPtr(new UploadRequest{});
}

void upload_body(UploadRequest&, std::string_view) {}

Reply upload_finish(UploadRequest&, std::optional<Error>) {
  return text_reply(501, "text/plain; charset=utf-8", "upload is not available yet");
}

}  // namespace fennimo::server
