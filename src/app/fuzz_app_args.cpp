// Command arguments come from the page (or the command line) as arbitrary
// JSON; every reader must answer a value or an error text, never fault.
#include <cstddef>
#include <cstdint>

#include "app/args.hpp"
#include "app/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tvx::app::Json;
  Json value = Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)tvx::app::read_crs_options(value);
  (void)tvx::app::read_classify_request(value);
  (void)tvx::app::read_classification_codes(value);
  (void)tvx::app::read_u16(value);
  (void)tvx::app::read_f64(value);
  (void)tvx::app::describe_json_value(value);
  if (value.is_object() && value.contains("input")) {
    (void)tvx::app::read_classify_request(value["input"]);
  }
  return 0;
}
