#include <algorithm>
#include <cstdint>

#include "crs/crs_reader.hpp"
#include "crs/resolve.hpp"

namespace tvx::crs {
namespace {

// The OGC math transform WKT, which belongs to the coordinate system WKT.
constexpr std::uint16_t kMathTransformWktRecordId = 2111;

// A record that describes a coordinate system, whoever wrote it: tools such
// as libLAS repeat the WKT under their own user id, and a reader that takes
// the first WKT it finds would take that copy. Once the output's system is
// written, every such record of the input is stale.
bool is_crs_record(const las::Vlr& v) {
  switch (v.record_id) {
    case kMathTransformWktRecordId:
    case kWktRecordId:
    case kGeoKeyDirectoryRecordId:
    case kGeoDoubleParamsRecordId:
    case kGeoAsciiParamsRecordId:
      return true;
    default:
      return false;
  }
}

}  // namespace

Expected<las::LasHeader, std::string> build_output_header(
    const las::LasHeader& input, const las::LasBounds& bounds,
    const std::optional<AxisTransforms>& transforms, const std::optional<std::string>& wkt) {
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
  if (wkt) {
    std::erase_if(vlrs, is_crs_record);
    std::erase_if(evlrs, is_crs_record);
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
