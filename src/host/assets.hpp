#pragma once
// The converter page, compiled into the program. Every file of the built page
// is stored as one Brotli stream under its path ("/index.html", "/assets/...")
// in a perfect-hash table, decoded afresh on each lookup; nothing is read from
// disk at run time. The table only refers to constant data: copying it is cheap
// and any number of threads may look things up at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/phf.hpp"

namespace tvx::host {

struct AssetEntry {
  std::string_view path;                 // begins with "/"
  std::span<const std::uint8_t> stored;  // one complete Brotli stream
};

enum class CspHashKind { Script, Style };

// A content-security-policy source such as "'sha256-...'".
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view text;
};

struct PageHashEntry {
  std::string_view path;
  std::span<const CspHash> hashes;
};

template <class Entry>
struct PhfMap {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;  // entries[slot]
};

struct EmbeddedAssetTable {
  PhfMap<AssetEntry> assets;
  std::span<const CspHash> script_hashes;  // hashes of the page's scripts
  PhfMap<PageHashEntry> page_hashes;       // hashes that belong to one HTML page only
};

// The page built into this program (generated at build time).
EmbeddedAssetTable embedded_asset_table();

// The decoded bytes of the asset stored under exactly this path; nothing for any
// other path or when its stored stream is damaged or cut short.
std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssetTable& table,
                                                      std::string_view path);

// All entries in slot order, with their stored (still compressed) bytes.
std::span<const AssetEntry> iter_assets(const EmbeddedAssetTable& table);

// The script hashes, then the hashes that belong to the page at this path.
std::vector<CspHash> asset_csp_hashes(const EmbeddedAssetTable& table, std::string_view path);

// Decodes one stored stream; a damaged or incomplete stream gives nothing, never
// part of a file.
std::optional<std::vector<std::uint8_t>> decode_stored_asset(std::span<const std::uint8_t> stored);

}  // namespace tvx::host
