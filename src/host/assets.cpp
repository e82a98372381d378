/*
 * Finds an embedded asset by path in a perfect-hash map and decodes its stored Brotli stream.
 * phf_find computes one slot from the map's key, displacements and entry count, then confirms the
 * hit by comparing the full path. decode_stored_asset feeds the stream to the decoder in 4096-byte
 * pieces and collects output through a stack buffer of the same size. It returns bytes only when
 * the decoder reports success. lookup_asset chains the two. asset_csp_hashes appends one page's
 * hashes to the table-wide script hashes.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace tvx::host {
namespace {

template <class Entry>
const Entry* phf_find(const PhfMap<Entry>& map, std::string_view path) {
  // A default-constructed map has empty spans; returning here means phf_slot is never asked to
  // pick a slot among zero entries.
  if (map.displacements.empty() || map.entries.empty()) return nullptr;
  const std::size_t slot =
      phf_slot(phf_hashes(map.key, path), map.displacements, map.entries.size());
  const Entry& entry = map.entries[slot];
  // A perfect hash sends every string, known or not, to some slot. Only this exact comparison
  // separates a hit from a miss, so "/INDEX.HTML" lands in a slot and still yields nullptr.
  return entry.path == path ? &entry : nullptr;
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

constexpr std::size_t kPiece = 4096;

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_stored_asset(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // Without a decoder there is nothing to decode with, so the lookup fails like a damaged stream.
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The compressed size is only a lower guess for the output size; the vector still grows as
  // pieces are appended.
  out.reserve(stored.size());
  std::uint8_t piece_out[kPiece];
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    // New input is handed over only once the decoder has taken all of the previous piece.
    // `consumed` counts bytes handed over, not bytes decoded. A 10000-byte stream goes in as
    // pieces of 4096, 4096 and 1808. An empty stream is never handed over at all.
    if (avail_in == 0 && consumed < stored.size()) {
      next_in = stored.data() + consumed;
      avail_in = std::min(kPiece, stored.size() - consumed);
      consumed += avail_in;
    }
    std::size_t avail_out = kPiece;
    std::uint8_t* next_out = piece_out;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    // Whatever this round produced is appended even on a failing result, but `out` is returned
    // only on success, so a partial file never reaches the caller.
    out.insert(out.end(), piece_out, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      // The output buffer filled up. The next pass offers a fresh 4096 bytes and keeps the unread
      // input where it is.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The stream stopped before its last meta-block.
        if (avail_in == 0 && consumed >= stored.size()) return std::nullopt;
        // Input remains, so the next pass hands over the following piece.
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssetTable& table,
                                                      std::string_view path) {
  const AssetEntry* entry = phf_find(table.assets, path);
  if (entry == nullptr) return std::nullopt;
  return decode_stored_asset(entry->stored);
}

std::span<const AssetEntry> iter_assets(const EmbeddedAssetTable& table) {
  return table.assets.entries;
}

std::vector<CspHash> asset_csp_hashes(const EmbeddedAssetTable& table, std::string_view path) {
  // The script hashes come first and are always included, even for a path with no page entry.
  std::vector<CspHash> out(table.script_hashes.begin(), table.script_hashes.end());
  if (const PageHashEntry* page = phf_find(table.page_hashes, path)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

}  // namespace tvx::host
