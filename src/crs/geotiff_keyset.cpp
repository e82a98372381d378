#include "crs/geotiff_keyset.hpp"

#include <cstdint>
#include <vector>

namespace tvx::crs::detail {
namespace {

// The GeoTIFF tags of the three records and the key directory's header:
// directory version 1, key revision 1.0, then the key count.
constexpr int kDirectoryTag = 34735;
constexpr int kDoublesTag = 34736;
constexpr int kAsciiTag = 34737;
constexpr std::uint16_t kDirectoryVersion = 1;
constexpr std::uint16_t kKeyRevision = 1;
constexpr std::uint16_t kMinorRevision = 0;

// libgeotiff would print its complaints to standard error; a refusal is
// answered as a value instead.
void quiet(GTIF*, int, const char*, ...) {}

// libgeotiff makes PROJ contexts of its own for a few lookups (an angular
// unit outside its own list, for one); they copy PROJ's default context, whose
// logger would print each failed lookup to standard error. The lookups'
// answers are values here, and the program prints nothing of PROJ's. Set
// before main, ahead of any thread that could make such a context.
void quiet_proj(void*, int, const char*) {}
[[maybe_unused]] const bool kQuietDefaultContext = [] {
  proj_log_func(nullptr, nullptr, &quiet_proj);
  return true;
}();

}  // namespace

Expected<GeoKeySet, std::string> GeoKeySet::create(std::span<const GeoTiffKey> keys) {
  if (keys.size() > 0xFFFF / 4) return unexpected(std::string("too many GeoTIFF keys"));
  std::vector<std::uint16_t> directory{kDirectoryVersion, kKeyRevision, kMinorRevision,
                                       static_cast<std::uint16_t>(keys.size())};
  std::vector<double> doubles;
  std::string ascii;
  bool any_text = false;
  for (const GeoTiffKey& key : keys) {
    switch (key.data.kind()) {
      case GeoTiffData::Kind::U16:
        directory.insert(directory.end(), {key.id, 0, 1, key.data.as_u16()});
        break;
      case GeoTiffData::Kind::Doubles: {
        const auto& values = key.data.as_doubles();
        if (doubles.size() + values.size() > 0xFFFF) {
          return unexpected(std::string("too many GeoTIFF double parameters"));
        }
        directory.insert(directory.end(), {key.id, static_cast<std::uint16_t>(kDoublesTag),
                                           static_cast<std::uint16_t>(values.size()),
                                           static_cast<std::uint16_t>(doubles.size())});
        doubles.insert(doubles.end(), values.begin(), values.end());
        break;
      }
      case GeoTiffData::Kind::String: {
        const std::string& s = key.data.as_string();
        if (ascii.size() + s.size() > 0xFFFF) {
          return unexpected(std::string("too many GeoTIFF ASCII parameters"));
        }
        directory.insert(directory.end(), {key.id, static_cast<std::uint16_t>(kAsciiTag),
                                           static_cast<std::uint16_t>(s.size()),
                                           static_cast<std::uint16_t>(ascii.size())});
        ascii += s;
        any_text = true;
        break;
      }
    }
  }

  GeoKeySet set;
  set.tags_.reset(ST_Create());
  if (!set.tags_) return unexpected(std::string("out of memory"));
  ST_SetKey(set.tags_.get(), kDirectoryTag, static_cast<int>(directory.size()), STT_SHORT,
            directory.data());
  if (!doubles.empty()) {
    ST_SetKey(set.tags_.get(), kDoublesTag, static_cast<int>(doubles.size()), STT_DOUBLE,
              doubles.data());
  }
  if (any_text) {
    // libgeotiff drops one terminating NUL of the ASCII record.
    ST_SetKey(set.tags_.get(), kAsciiTag, static_cast<int>(ascii.size() + 1), STT_ASCII,
              ascii.data());
  }
  TIFFMethod methods;
  GTIFSetSimpleTagsMethods(&methods);
  set.gtif_.reset(GTIFNewWithMethodsEx(set.tags_.get(), &methods, &quiet, nullptr));
  if (!set.gtif_) return unexpected(std::string("libgeotiff refused the key directory"));
  return set;
}

bool GeoKeySet::has(geokey_t key) const {
  int size = 0;
  tagtype_t type;
  return GTIFKeyInfo(gtif_.get(), key, &size, &type) > 0;
}

std::optional<double> GeoKeySet::number(geokey_t key) const {
  double value = 0.0;
  if (GTIFKeyGetDOUBLE(gtif_.get(), key, &value, 0, 1) != 1) return std::nullopt;
  return value;
}

std::optional<int> GeoKeySet::code(geokey_t key) const {
  unsigned short value = 0;
  if (GTIFKeyGetSHORT(gtif_.get(), key, &value, 0, 1) != 1) return std::nullopt;
  return value;
}

std::optional<std::string> GeoKeySet::text(geokey_t key) const {
  int size = 0;
  tagtype_t type;
  const int count = GTIFKeyInfo(gtif_.get(), key, &size, &type);
  if (count <= 0 || type != TYPE_ASCII) return std::nullopt;
  std::string out(static_cast<std::size_t>(count) + 1, '\0');
  if (GTIFKeyGetASCII(gtif_.get(), key, out.data(), static_cast<int>(out.size())) <= 0) {
    return std::nullopt;
  }
  out.resize(out.find('\0'));
  return out;
}

std::optional<GTIFDefn> GeoKeySet::definition(PJ_CONTEXT* ctx) const {
  GTIFAttachPROJContext(gtif_.get(), ctx);
  GTIFDefn defn;
  if (!GTIFGetDefn(gtif_.get(), &defn)) return std::nullopt;
  return defn;
}

}  // namespace tvx::crs::detail
