// The embedded page against the build output it was made from, and lookups of
// paths and streams that must find nothing.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "host/assets.hpp"
#include "host/sha256.hpp"

namespace fs = std::filesystem;

namespace tvx::host {
namespace {

// On a failed open or read, the test failure is recorded and the caller still gets a vector, empty
// or of the file's size.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  auto file = InputFile::open(p.string());
  EXPECT_TRUE(file) << p;
  if (!file) return {};
  std::vector<std::uint8_t> bytes(file->size());
  EXPECT_TRUE(file->read_exact(0, bytes));
  return bytes;
}

// Asset path -> bytes of every file the page build wrote.
std::map<std::string, std::vector<std::uint8_t>> built_files() {
  std::map<std::string, std::vector<std::uint8_t>> out;
  const fs::path dist = TVX_WEB_DIST_DIR;
  // Walks the whole output tree, so nested files such as those under assets/ are included.
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) {
      // Built by appending: GCC 12 reports a false overlap in `"/" + string` at -O3.
      std::string key = "/";
      // The key is the path relative to the output directory with "/" separators, prefixed by "/":
      // dist/assets/app.js becomes "/assets/app.js".
      key += fs::relative(e.path(), dist).generic_string();
      out[key] = read_file(e.path());
    }
  }
  return out;
}

TEST(AssetTable, EveryBuiltFileDecodesToTheBuildOutput) {
  const auto table = embedded_asset_table();
  const auto files = built_files();
  ASSERT_TRUE(files.count("/index.html"));
  // Equal counts, with every built file found below, mean the table holds no extra entries.
  ASSERT_EQ(iter_assets(table).size(), files.size());
  for (const auto& [path, bytes] : files) {
    const auto found = lookup_asset(table, path);
    ASSERT_TRUE(found) << path;
    EXPECT_TRUE(*found == bytes) << path;
  }
  for (const auto& entry : iter_assets(table)) {
    EXPECT_TRUE(files.count(std::string(entry.path))) << entry.path;
    // Every stream declares a 22-bit window: WBITS is 1 then (22 - 17) in 3 bits.
    ASSERT_FALSE(entry.stored.empty());
    EXPECT_EQ(entry.stored[0] & 0x0f, 0x0b) << entry.path;
    // Bounds the stored size by the original size plus 16 bytes, so even incompressible files add
    // only a small overhead.
    EXPECT_LT(entry.stored.size(), files.at(std::string(entry.path)).size() + 16);
  }
}

TEST(AssetTable, ScriptHashIsTheModuleScriptsDigest) {
  const auto table = embedded_asset_table();
  const auto html_bytes = lookup_asset(table, "/index.html");
  ASSERT_TRUE(html_bytes);
  const std::string html(html_bytes->begin(), html_bytes->end());
  const auto src = html.find("src=\"/assets/");
  ASSERT_NE(src, std::string::npos) << html;
  // Adding 5 skips `src="` so the slice starts at the leading "/": src="/assets/x.js" gives
  // "/assets/x.js".
  const auto start = src + 5;
  const std::string script_path = html.substr(start, html.find('"', start) - start);
  const auto script = lookup_asset(table, script_path);
  ASSERT_TRUE(script) << script_path;

  // Everything the document loads is in the table under the path it names.
  for (const char* attr : {"src=\"", "href=\""}) {
    // Resuming at at + 1 visits each occurrence of the attribute once.
    for (auto at = html.find(attr); at != std::string::npos; at = html.find(attr, at + 1)) {
      const auto from = at + std::string_view(attr).size();
      const std::string ref = html.substr(from, html.find('"', from) - from);
      EXPECT_TRUE(lookup_asset(table, ref)) << ref;
    }
  }

  ASSERT_EQ(table.script_hashes.size(), 1u);
  EXPECT_EQ(table.script_hashes[0].kind, CspHashKind::Script);
  EXPECT_EQ(table.script_hashes[0].text, csp_sha256(*script));
  EXPECT_EQ(table.script_hashes[0].text.size(), 53u);

  // The page has no hashes of its own: every path gets the script hash alone.
  for (const char* path : {"/index.html", "/favicon.ico", "/missing.html"}) {
    // "/missing.html" has no page entry, yet it still receives the script hash, because
    // asset_csp_hashes always copies the script hashes.
    const auto hashes = asset_csp_hashes(table, path);
    ASSERT_EQ(hashes.size(), 1u) << path;
    EXPECT_EQ(hashes[0].text, table.script_hashes[0].text);
  }
}

// Case changes, missing or extra slashes, dot segments, a trailing space, directory prefixes and
// the empty path all must miss. Lookup does no normalisation.
TEST(AssetTable, NearMissesFindNothing) {
  const auto table = embedded_asset_table();
  for (const char* path : {
           "index.html",
           "/INDEX.HTML",
           "/Index.html",
           "/index.html ",
           "/index.htm",
           "/index.html/",
           "//index.html",
           "/./index.html",
           "",
           "/",
           "/assets",
           "/assets/",
       }) {
    EXPECT_FALSE(lookup_asset(table, path)) << '"' << path << '"';
  }
  for (const auto& entry : iter_assets(table)) {
    const std::string path(entry.path);
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The uppercase form is tested only when it differs; a path with no letters would equal itself
    // and must be found.
    if (upper != path) {
      EXPECT_FALSE(lookup_asset(table, upper)) << upper;
    }
    // These three probes drop the leading slash, append one character, and drop the last
    // character.
    EXPECT_FALSE(lookup_asset(table, path.substr(1))) << path;
    EXPECT_FALSE(lookup_asset(table, path + "x")) << path;
    EXPECT_FALSE(lookup_asset(table, path.substr(0, path.size() - 1))) << path;
  }
}

// Compresses at quality 11 with a 22-bit window and trims the buffer to the size the encoder
// reports.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A table with one sound stream and several damaged ones, laid out the way the
// build lays out the real one.
struct DamagedTable {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<AssetEntry> entries;
  PhfLayout layout;

  DamagedTable() {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    const auto good = brotli(text);
    const std::vector<std::uint8_t> garbage(64, 0xff);
    add("/good.txt", good);
    // An empty stream gets no input at all, and the decoder must still end in failure.
    add("/empty.bin", {});
    add("/one-byte.bin", {good.begin(), good.begin() + 1});
    add("/half.bin", {good.begin(), good.begin() + good.size() / 2});
    // This one lacks only its final byte, so every earlier piece decodes before the stream is
    // found incomplete.
    add("/last-byte-missing.bin", {good.begin(), good.end() - 1});
    add("/garbage.bin", garbage);
    layout = *build_phf(paths);
    entries.resize(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The entries are placed by slot exactly as in the build's table.
      entries[layout.slot_of[i]] = {paths[i], streams[i]};
    }
  }
  void add(std::string path, std::vector<std::uint8_t> stream) {
    paths.push_back(std::move(path));
    streams.push_back(std::move(stream));
  }
  // The returned table's spans point into this object's vectors, so it must not outlive the
  // DamagedTable.
  EmbeddedAssetTable table() const {
    EmbeddedAssetTable t;
    t.assets = {layout.key, layout.displacements, entries};
    return t;
  }
};

TEST(AssetTable, DamagedStreamYieldsNothingAndSparesTheOthers) {
  const DamagedTable damaged;
  const auto table = damaged.table();
  const auto good = lookup_asset(table, "/good.txt");
  ASSERT_TRUE(good);
  // More than 20000 bytes means the 4096-byte output buffer was refilled several times before
  // success.
  EXPECT_GT(good->size(), 20000u);  // more than several 4 KiB pieces
  EXPECT_EQ(std::string(good->begin(), good->begin() + 7), "line 0\n");
  for (const char* path :
       {"/empty.bin", "/one-byte.bin", "/half.bin", "/last-byte-missing.bin", "/garbage.bin"}) {
    EXPECT_FALSE(lookup_asset(table, path)) << path;
  }
}

// A default table has empty spans. Lookup stops at phf_find's early return, and the hash list is
// empty because there are no script hashes either.
TEST(AssetTable, TableWithoutPairsFindsNothing) {
  EmbeddedAssetTable empty;
  EXPECT_FALSE(lookup_asset(empty, "/index.html"));
  EXPECT_TRUE(iter_assets(empty).empty());
  EXPECT_TRUE(asset_csp_hashes(empty, "/index.html").empty());
}

}  // namespace
}  // namespace tvx::host
