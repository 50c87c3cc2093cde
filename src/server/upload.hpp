#pragma once

// POST /upload: the multipart body is pushed in as it arrives from the socket, so the file part
// streams to disk chunk by chunk and memory stays flat whatever the file size.

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "server/reply.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// One upload request in progress (the folder it took, the fields, the temporary file).
struct UploadRequest;
struct UploadRequestDeleter {
  void operator()(UploadRequest* request) const noexcept;
};
using UploadRequestPtr = std::unique_ptr<UploadRequest, UploadRequestDeleter>;

// The route step. A content type that is not multipart/form-data with a boundary is answered at
// once (400 with the multipart extraction's text) and nothing runs; otherwise the request begins.
std::expected<UploadRequestPtr, Reply> upload_route(const ServerState& state,
                                                    std::string_view content_type);

// The next bytes of the body, in order.
void upload_body(UploadRequest& request, std::string_view bytes);

// True once the request has failed inside (folder, temporary file, write, flush): the rest of
// the body would change nothing, and the reply can go out at once.
bool upload_ended(const UploadRequest& request);

// The body has ended (no error) or its reading failed (the transport's error text); validates,
// stages and commits, and returns the reply.
Reply upload_finish(UploadRequest& request, std::optional<Error> read_error);

}  // namespace fennimo::server
