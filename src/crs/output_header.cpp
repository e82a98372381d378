#include <algorithm>
#include <string_view>

#include "common/ascii.hpp"
#include "crs/crs_reader.hpp"
#include "crs/resolve.hpp"

namespace tvx::crs {
namespace {

// The user id under which libLAS (and PDAL after it) repeats the file's WKT.
constexpr std::string_view kLiblasUserId = "liblas";

// A record that states the input's coordinate system: its own WKT and GeoTIFF
// records, and the WKT copy libLAS keeps beside them, which readers that take
// the first WKT record they find would read before the output's own. Other
// records are their writers' data: a LASF_Projection 2111 (math transform),
// or whatever another vendor keeps under its id, stays.
bool is_input_crs_record(const las::Vlr& v) {
  if (equals_ascii_ignore_case(v.user_id, kProjectionUserId)) {
    switch (v.record_id) {
      case kWktRecordId:
      case kGeoKeyDirectoryRecordId:
      case kGeoDoubleParamsRecordId:
      case kGeoAsciiParamsRecordId:
        return true;
      default:
        return false;
    }
  }
  return v.record_id == kWktRecordId && equals_ascii_ignore_case(v.user_id, kLiblasUserId);
}

}  // namespace

Expected<las::LasHeader, std::string> build_output_header(
    const las::LasHeader& input, const las::LasBounds& bounds,
    const std::optional<AxisTransforms>& transforms, const std::optional<std::string>& wkt,
    InputCrs input_crs) {
  auto raw = input.to_raw();
  if (!raw) return unexpected("Header raw conversion: " + raw.error().message);
  raw->max_x = bounds.max.x;
  raw->min_x = bounds.min.x;
  raw->max_y = bounds.max.y;
  raw->min_y = bounds.min.y;
  raw->max_z = bounds.max.z;
  raw->min_z = bounds.min.z;

  auto builder = las::HeaderBuilder::from_raw(*raw);
  if (!builder) return unexpected("Builder creation: " + builder.error().message);
  builder->point_format(input.point_format);
  if (transforms) builder->transforms(transforms->x, transforms->y, transforms->z);

  std::vector<las::Vlr> vlrs = input.vlrs;
  std::vector<las::Vlr> evlrs = input.evlrs;
  if (wkt || input_crs == InputCrs::Dropped) {
    std::erase_if(vlrs, is_input_crs_record);
    std::erase_if(evlrs, is_input_crs_record);
  }
  if (wkt) {
    las::Vlr record;
    record.user_id = kProjectionUserId;
    record.record_id = kWktRecordId;
    record.data.assign(wkt->begin(), wkt->end());
    vlrs.push_back(std::move(record));
  }
  builder->vlrs(std::move(vlrs));
  builder->evlrs(std::move(evlrs));

  auto header = builder->build();
  if (!header) return unexpected("Header build: " + header.error().message);
  return std::move(header).value();
}

}  // namespace tvx::crs
