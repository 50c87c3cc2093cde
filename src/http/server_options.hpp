#pragma once

// The limits and timeouts of the transfer server, handed to it as one record: the program runs
// with the defaults, tests with small values.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace fennimo::http {

struct ServerOptions {
  // The body bytes one request may carry; reading past them is a failed read of the upload.
  std::uint64_t body_limit = 10ULL * 1024 * 1024 * 1024;
  // Request line and header fields together; a longer header is answered 400.
  std::size_t header_limit = std::size_t{64} * 1024;
  // The most that a connection holds of a chunked body's framing at once (a chunk-size line with
  // its extensions, the trailer); more ends the connection, so memory stays bounded.
  std::size_t framing_limit = std::size_t{8} * 1024;
  // Each connection reads a body and writes a file in pieces of this size, two at a time (one on
  // the wire, one on the disk) while its data flows, none while it waits on its peer.
  std::size_t piece_size = std::size_t{1024} * 1024;
  // What all transfers together hold at most: the pieces, and the text of large replies. 64 MiB
  // is 32 transfers moving at full speed (two pieces each: one of them already saturates a
  // disk or the loopback); more transfers share it, each waiting its turn for a piece.
  std::size_t transfer_budget = std::size_t{64} * 1024 * 1024;
  // A peer that sends or takes nothing for this long is gone (a phone that left the Wi-Fi).
  std::chrono::milliseconds inactivity_timeout = std::chrono::minutes(5);
  // Connections served at once; a further one is closed as soon as it is accepted. None: derived
  // from the open-file limit, with room kept for temporary files and the database, and from
  // the transfer budget and what a waiting connection costs.
  std::optional<std::size_t> connection_cap;
};

}  // namespace fennimo::http
