#pragma once

// POST /upload: the multipart body is pushed in as it arrives from the socket, so the file part
// streams to disk chunk by chunk and memory stays flat whatever the file size.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "server/server_state.hpp"

namespace fennimo::server {

// Text fields are held in memory until decoded: at most this many bytes are kept of one; a
// longer one is read to its end and dropped, and the request is rejected.
inline constexpr std::size_t text_field_limit = std::size_t{8} * 1024;

// Parts named "file" past this many in one body end the request as a body that cannot be read:
// only the last is ever kept, a phone sends one, and each would cost a temporary file.
inline constexpr unsigned max_file_parts = 16;

struct UploadRequest;

// One upload request in progress (the folder it took, the fields, the temporary file). Dropped
// before its end, it leaves no temporary file behind.
class Upload final : public http::BodyConsumer {
 public:
  // The route step. A content type that is not multipart/form-data with a boundary is answered
  // at once (400 with the multipart extraction's text), as is a folder that cannot be made
  // (1006); otherwise the request begins.
  static std::expected<std::unique_ptr<Upload>, http::Reply> begin(const ServerState& state,
                                                                   std::string_view content_type);

  explicit Upload(std::unique_ptr<UploadRequest> request);
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload() override;

  // The next bytes of the body, in order. False once the request has failed inside (temporary
  // file, write, flush): the rest of the body would change nothing.
  bool feed(std::string_view bytes) override;
  // The body has ended (no error) or its reading failed (the transport's error text).
  void end(std::optional<Error> read_error) override;
  // Validates, stages and commits; the reply.
  http::Reply finish() override;
  // Every internal failure of the endpoint is answered alike (1006).
  http::Reply internal_failure() const override;

 private:
  std::unique_ptr<UploadRequest> request_;
};

}  // namespace fennimo::server
