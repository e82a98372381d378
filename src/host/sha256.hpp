#pragma once
// SHA-256 (FIPS 180-4) and standard Base64, for the content-security-policy
// hash of the page's script that the build records beside the assets.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tvx::host {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
// Standard alphabet with "=" padding.
std::string base64(std::span<const std::uint8_t> data);
// "'sha256-<base64 digest>'", as a policy's script-src would quote it.
std::string csp_sha256(std::span<const std::uint8_t> data);

}  // namespace tvx::host
