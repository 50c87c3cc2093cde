#pragma once

// The bytes of a reply on the wire, apart from a streamed body.

#include <cstddef>
#include <string>
#include <string_view>

#include "server/reply.hpp"

namespace fennimo::server {

std::string_view reason_phrase(unsigned status);

// Status line and headers, with "content-length" for a text body or "transfer-encoding:
// chunked" for a file body, "connection: close" when the connection ends after this reply, and
// the date; ends with the blank line.
std::string reply_head(const Reply& reply, bool keep_alive, std::string_view date);

// "Tue, 15 Nov 1994 08:12:31 GMT" for now.
std::string http_date_now();

// Frames `data` as chunks of at most `chunk_size` bytes each into `out` (appended).
void append_chunks(std::string& out, std::string_view data, std::size_t chunk_size);

inline constexpr std::size_t download_chunk_size = 4096;

// True when the transfer-encoding values (several fields joined by commas) name exactly one
// coding, "chunked" (in any case, blanks and empty list elements aside): the only coding the
// server can read.
bool is_single_chunked_coding(std::string_view codings);

}  // namespace fennimo::server
