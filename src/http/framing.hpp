#pragma once

// The bytes of a reply on the wire, every framing rule in one place: the head carries
// "content-length" for a text body or "transfer-encoding: chunked" for a file body, and a file goes
// out in chunks of at most 4096 bytes; to an HTTP/1.0 client, which cannot read chunks, a file
// goes out as it is and ends with the connection. The response writer puts these bytes on the
// socket.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/piece_memory.hpp"
#include "http/reply.hpp"

namespace fennimo::http {

// How the end of a reply's body is told.
enum class BodyFraming {
  length,       // "content-length"
  chunked,      // "transfer-encoding: chunked"
  until_close,  // the connection ends after the body
};

// For a request of `http_version` (Beast's: 10 for HTTP/1.0, 11 for HTTP/1.1).
BodyFraming body_framing(const Reply& reply, unsigned http_version);

// Status line and headers, with the framing header of the body, "connection: close" when the
// connection ends after this reply, and the date; ends with the blank line.
std::string reply_head(const Reply& reply, BodyFraming framing, bool keep_alive,
                       std::string_view date);

// "Tue, 15 Nov 1994 08:12:31 GMT" for now.
std::string http_date_now();

// Frames `data` as chunks of at most `chunk_size` bytes each into `out` (appended).
void append_chunks(std::string& out, std::string_view data, std::size_t chunk_size);

inline constexpr std::size_t download_chunk_size = 4096;

// A piece of a file body laid out as its chunks on the wire: each full-size slot sits between
// its size line and its line end, so the file's bytes are read straight into place. The last
// piece ends with the last chunk. A body that ends with the connection is the file's bytes alone.
class FramedPiece {
 public:
  FramedPiece(std::size_t piece_size, BodyFraming framing);

  // Reads the next piece of the file; false when the read failed.
  bool fill(int fd);

  std::string_view wire() const { return {bytes_.data(), length_}; }
  bool at_end() const { return at_end_; }
  // The wire bytes of one whole chunk of file bytes (the file's bytes alone without chunks):
  // every chunk of a piece but the file's last is whole.
  std::size_t chunk_wire_size() const { return stride_; }

 private:
  char* slot(std::size_t i) { return bytes_.data() + i * stride_ + full_size_line_.size(); }

  bool chunked_;
  std::string full_size_line_;
  std::size_t stride_;
  std::size_t chunks_;
  std::vector<char, PageAllocator<char>> bytes_;
  std::size_t length_ = 0;
  bool at_end_ = false;
};

}  // namespace fennimo::http
