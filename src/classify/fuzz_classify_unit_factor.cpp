// The linear unit of a file comes from a WKT text in the file, which may be
// anything: the bracket walk and the number parse must stay inside the text.

#include <cstddef>
#include <cstdint>

#include "classify/params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::las::LasHeader header;
  tvx::las::Vlr vlr;
  vlr.user_id = "LASF_Projection";
  vlr.record_id = 2112;
  vlr.data.assign(data, data + size);
  header.vlrs.push_back(std::move(vlr));
  const double factor = tvx::classify::linear_unit_factor(header);
  (void)factor;
  return 0;
}
