#pragma once
// SHA-256 (FIPS 180-4).

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tvx {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// The digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace tvx
