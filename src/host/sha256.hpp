#pragma once
// Standard Base64 and the SHA-256 source text of a content-security-policy,
// for the hash of the page's script that the build records beside the assets.

#include <cstdint>
#include <span>
#include <string>

#include "common/sha256.hpp"

namespace tvx::host {

// Standard alphabet with "=" padding.
std::string base64(std::span<const std::uint8_t> data);
// "'sha256-<base64 digest>'", as a policy's script-src would quote it.
std::string csp_sha256(std::span<const std::uint8_t> data);

}  // namespace tvx::host
