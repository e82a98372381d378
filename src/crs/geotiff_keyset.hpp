#pragma once
// A GeoTIFF key set held by libgeotiff, made from keys already decoded by the
// CRS reader: the directory and parameter arrays libgeotiff sees are written
// afresh from those keys, so every count and index in them is consistent
// whatever the file's records held.

#include <geotiff/geo_normalize.h>
#include <geotiff/geo_simpletags.h>
#include <geotiff/geo_tiffp.h>
#include <geotiff/geotiff.h>
#include <proj.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/expected.hpp"
#include "crs/crs_reader.hpp"

namespace tvx::crs::detail {

class GeoKeySet {
 public:
  // Fails with libgeotiff's complaint when it refuses the keys.
  static Expected<GeoKeySet, std::string> create(std::span<const GeoTiffKey> keys);

  bool has(geokey_t key) const;
  std::optional<double> number(geokey_t key) const;
  std::optional<int> code(geokey_t key) const;
  std::optional<std::string> text(geokey_t key) const;

  // libgeotiff's normalised reading of the keys, EPSG parts looked up in the
  // given PROJ context (which stays the caller's).
  std::optional<GTIFDefn> definition(PJ_CONTEXT* ctx) const;

 private:
  struct TagsDeleter {
    void operator()(ST_TIFF* st) const { ST_Destroy(st); }
  };
  struct GtifDeleter {
    void operator()(GTIF* g) const { GTIFFree(g); }
  };
  std::unique_ptr<ST_TIFF, TagsDeleter> tags_;
  std::unique_ptr<GTIF, GtifDeleter> gtif_;
};

// Text that libgeotiff allocated, freed with its own allocator.
struct GeotiffTextDeleter {
  void operator()(char* text) const { GTIFFreeMemory(text); }
};
using GeotiffText = std::unique_ptr<char, GeotiffTextDeleter>;

}  // namespace tvx::crs::detail
