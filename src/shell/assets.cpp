/*
 * Serves the page's compiled-in files. find_asset maps a request path to its table entry by
 * scanning the keys in order, and decompress turns that entry's Brotli bytes into the text that is
 * served.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace fennimo::shell {

std::optional<Asset> find_asset(const AssetTable& table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const auto it = std::ranges::find(table.assets, path, &Asset::key);
  if (it == table.assets.end()) return std::nullopt;
  return *it;
}

Result<std::string> decompress(std::span<const unsigned char> compressed) {
  // The decoder is destroyed on every return path, including the failures.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("brotli: out of memory");

  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    const std::size_t old_size = out.size();
    // Each round grows the buffer by four times the input size, and by at least 16 KiB. Example:
    // 10 000 compressed bytes add 40 000 bytes per round, and the unused tail is trimmed right
    // after decoding.
    out.resize(old_size + std::max(compressed.size() * 4, std::size_t{16} * 1024));
    std::size_t available_out = out.size() - old_size;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + old_size);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.resize(out.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR)
      return fail(std::string("brotli: ") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    // All input was handed over at the start, so needing more means the stream was cut short.
    // Needing more output falls through and loops with a larger buffer.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli: truncated stream");
  }
}

}  // namespace fennimo::shell
