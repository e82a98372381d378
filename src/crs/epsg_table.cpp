#include "crs/epsg_table.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "crs/proj_context.hpp"

namespace tvx::crs {
namespace {

// PROJ marks strings meant to build a CRS with "+type=crs"; the table gives the
// classic PROJ.4 form, and the projection layer adds the marker back.
std::string strip_type_crs(std::string s) {
  static constexpr std::string_view marker = " +type=crs";
  for (auto pos = s.find(marker); pos != std::string::npos; pos = s.find(marker)) {
    s.erase(pos, marker.size());
  }
  return s;
}

std::optional<EpsgDefinition> look_up(std::uint16_t code) {
  detail::Context& ctx = detail::thread_context();
  const std::string code_text = std::to_string(code);
  detail::PjPtr crs(
      proj_create_from_database(ctx.get(), "EPSG", code_text.c_str(), PJ_CATEGORY_CRS, 0, nullptr));
  if (!crs) return std::nullopt;
  const PJ_TYPE type = proj_get_type(crs.get());
  if (type != PJ_TYPE_GEOGRAPHIC_2D_CRS && type != PJ_TYPE_PROJECTED_CRS) return std::nullopt;

  const char* proj4 = proj_as_proj_string(ctx.get(), crs.get(), PJ_PROJ_4, nullptr);
  if (proj4 == nullptr) return std::nullopt;
  EpsgDefinition def;
  def.proj4 = strip_type_crs(proj4);

  const char* const wkt_options[] = {"MULTILINE=NO", nullptr};
  const char* wkt = proj_as_wkt(ctx.get(), crs.get(), PJ_WKT1_GDAL, wkt_options);
  if (wkt == nullptr) return std::nullopt;
  def.wkt = wkt;
  return def;
}

struct Cache {
  std::shared_mutex mutex;
  std::unordered_map<std::uint16_t, std::optional<EpsgDefinition>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::optional<EpsgDefinition> epsg_definition(std::uint16_t code) {
  Cache& c = cache();
  {
    std::shared_lock lock(c.mutex);
    if (auto it = c.entries.find(code); it != c.entries.end()) return it->second;
  }
  // Looked up outside the lock: two threads may both compute a missing entry,
  // and both get the same answer.
  std::optional<EpsgDefinition> def = look_up(code);
  std::unique_lock lock(c.mutex);
  return c.entries.try_emplace(code, std::move(def)).first->second;
}

}  // namespace tvx::crs
