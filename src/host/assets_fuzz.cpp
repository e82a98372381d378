// Stored streams and lookup paths from arbitrary bytes: decoding either gives a
// whole file or nothing, and lookups never read outside the table.

#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/assets.hpp"

namespace {

// A three-file table built in memory the way the build lays out the real one, so any fuzzed path
// can be checked against a known set of paths.
struct SmallTable {
  std::vector<std::string> paths = {"/index.html", "/assets/app.js", "/favicon.ico"};
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<tvx::host::AssetEntry> entries;
  tvx::host::PhfLayout layout;

  SmallTable() {
    for (const auto& p : paths) {
      const std::string text = "contents of " + p;
      std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
      std::vector<std::uint8_t> out(size);
      BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
      out.resize(size);
      streams.push_back(std::move(out));
    }
    // slot_of[i] is the slot that build_phf chose for paths[i].
    layout = *tvx::host::build_phf(paths);
    entries.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Each entry is placed at its path's slot, so the index that phf_find computes points at the
      // matching path.
      entries[layout.slot_of[i]] = {paths[i], streams[i]};
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so compression and table layout run once per process instead of once per input.
  static const SmallTable small;
  tvx::host::EmbeddedAssetTable table;
  table.assets = {small.layout.key, small.layout.displacements, small.entries};

  const std::string path(reinterpret_cast<const char*>(data), size);
  const auto found = tvx::host::lookup_asset(table, path);
  bool known = false;
  for (const auto& p : small.paths) known = known || p == path;
  // Aborts when the lookup disagrees with plain string equality. That covers finding a path
  // outside the three, and missing one of them.
  if (known != found.has_value()) std::abort();

  (void)tvx::host::decode_stored_asset({data, size});
  return 0;
}
