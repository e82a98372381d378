// Build-time generator of the embedded asset table: reads every file of the
// built page, stores each as one Brotli stream (quality 11, 22-bit window),
// places the paths in a perfect-hash table and records the CSP hash of every
// script an HTML page loads. Usage: tvx_asset_gen DIST_DIR OUTPUT.cpp

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "host/phf.hpp"
#include "host/sha256.hpp"

namespace fs = std::filesystem;
using tvx::Expected;

namespace {

struct Asset {
  std::string path;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> stored;
};

Expected<std::vector<std::uint8_t>, std::string> read_all(const fs::path& p) {
  auto file = tvx::InputFile::open(p.string());
  if (!file) return tvx::unexpected(file.error());
  std::vector<std::uint8_t> bytes(file->size());
  if (auto r = file->read_exact(0, bytes); !r) return tvx::unexpected(r.error());
  return bytes;
}

Expected<std::vector<std::uint8_t>, std::string> compress(const std::vector<std::uint8_t>& in) {
  std::size_t size = std::max<std::size_t>(BrotliEncoderMaxCompressedSize(in.size()), 64);
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &size,
                             out.data())) {
    return tvx::unexpected(std::string("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Paths of the scripts an HTML document loads by src, as asset paths.
std::vector<std::string> script_sources(const std::vector<std::uint8_t>& html) {
  const std::string text(html.begin(), html.end());
  const std::string folded = lower(text);
  std::vector<std::string> out;
  for (std::size_t at = folded.find("<script"); at != std::string::npos;
       at = folded.find("<script", at + 7)) {
    const std::size_t end = folded.find('>', at);
    if (end == std::string::npos) break;
    std::size_t src = folded.find("src=", at);
    while (src != std::string::npos && src < end &&
           !std::isspace(static_cast<unsigned char>(folded[src - 1]))) {
      src = folded.find("src=", src + 4);
    }
    if (src == std::string::npos || src > end) continue;
    src += 4;
    const char quote = text[src];
    if (quote != '"' && quote != '\'') continue;
    const std::size_t close = text.find(quote, src + 1);
    if (close == std::string::npos || close > end) continue;
    std::string path = text.substr(src + 1, close - src - 1);
    if (path.rfind("./", 0) == 0) path.erase(0, 1);
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    out.push_back(path);
  }
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tvx_asset_gen: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: tvx_asset_gen DIST_DIR OUTPUT.cpp");
  const fs::path dist = argv[1];
  const std::string output = argv[2];

  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) return fail(dist.string() + ": " + ec.message());
  if (files.empty()) return fail(dist.string() + ": no files");

  std::vector<Asset> assets;
  for (const auto& f : files) {
    Asset a;
    a.path = "/" + fs::relative(f, dist).generic_string();
    auto bytes = read_all(f);
    if (!bytes) return fail(f.string() + ": " + bytes.error());
    a.bytes = std::move(*bytes);
    auto stored = compress(a.bytes);
    if (!stored) return fail(f.string() + ": " + stored.error());
    a.stored = std::move(*stored);
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(),
            [](const Asset& x, const Asset& y) { return x.path < y.path; });

  std::vector<std::string> script_hashes;
  for (const auto& a : assets) {
    const bool html = a.path.size() >= 5 && a.path.compare(a.path.size() - 5, 5, ".html") == 0;
    if (!html) continue;
    for (const auto& src : script_sources(a.bytes)) {
      auto found =
          std::find_if(assets.begin(), assets.end(), [&](const Asset& s) { return s.path == src; });
      if (found == assets.end()) return fail(a.path + " loads " + src + ", which was not built");
      std::string hash = tvx::host::csp_sha256(found->bytes);
      if (std::find(script_hashes.begin(), script_hashes.end(), hash) == script_hashes.end()) {
        script_hashes.push_back(std::move(hash));
      }
    }
  }

  std::vector<std::string> paths;
  for (const auto& a : assets) paths.push_back(a.path);
  const auto layout = tvx::host::build_phf(paths);
  if (!layout) return fail("no perfect hash found for the asset paths");
  std::vector<const Asset*> by_slot(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) by_slot[layout->slot_of[i]] = &assets[i];

  std::string out;
  out += "// Generated by tvx_asset_gen from the built page. Do not edit.\n";
  out += "#include \"host/assets.hpp\"\n\nnamespace tvx::host {\nnamespace {\n\n";
  char buf[64];
  for (std::size_t s = 0; s < by_slot.size(); ++s) {
    out += "const std::uint8_t kStored" + std::to_string(s) + "[] = {";
    const auto& stored = by_slot[s]->stored;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (i % 24 == 0) out += "\n";
      std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned>(stored[i]));
      out += buf;
    }
    out += "\n};\n";
  }
  out += "\nconst AssetEntry kEntries[] = {\n";
  for (std::size_t s = 0; s < by_slot.size(); ++s) {
    out += "    {\"" + escape(by_slot[s]->path) + "\", {kStored" + std::to_string(s) + ", " +
           std::to_string(by_slot[s]->stored.size()) + "}},\n";
  }
  out += "};\n\nconst Displacement kDisplacements[] = {\n";
  for (const auto& d : layout->displacements) {
    out += "    {" + std::to_string(d.first) + "u, " + std::to_string(d.second) + "u},\n";
  }
  out += "};\n\n";
  if (!script_hashes.empty()) {
    out += "const CspHash kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) {
      out += "    {CspHashKind::Script, \"" + escape(h) + "\"},\n";
    }
    out += "};\n\n";
  }
  out += "}  // namespace\n\nEmbeddedAssetTable embedded_asset_table() {\n";
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(layout->key));
  out += "  EmbeddedAssetTable table;\n";
  out += "  table.assets = {" + std::string(buf) + ", kDisplacements, kEntries};\n";
  if (!script_hashes.empty()) out += "  table.script_hashes = kScriptHashes;\n";
  out += "  return table;\n}\n\n}  // namespace tvx::host\n";

  const std::string tmp = output + ".tmp";
  {
    auto file = tvx::OutputFile::create(tmp);
    if (!file) return fail(tmp + ": " + file.error());
    auto w = file->write({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
    if (!w) return fail(tmp + ": " + w.error());
  }
  fs::rename(tmp, output, ec);
  if (ec) return fail(output + ": " + ec.message());
  return 0;
}
