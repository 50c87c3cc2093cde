#pragma once

// SHA-256 of a text, for names that must tell any two texts apart at a fixed length.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fennimo {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace fennimo
