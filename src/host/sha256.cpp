/*
 * Encodes bytes as standard Base64 and wraps a SHA-256 digest in the quoted form that a
 * content-security-policy hash source takes.
 */
#include "host/sha256.hpp"

#include "common/sha256.hpp"

namespace tvx::host {

std::string base64(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    // Three bytes make a 24-bit value, written as four 6-bit indices from the highest bits down.
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte gives two characters and "=="; two give three characters and "="; so "M"
  // becomes "TQ==".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string csp_sha256(std::span<const std::uint8_t> data) {
  const auto digest = sha256(data);
  return "'sha256-" + base64(digest) + "'";
}

}  // namespace tvx::host
