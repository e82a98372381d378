// Command arguments come from the page (or the command line) as arbitrary
// JSON; every reader must answer a value or an error text, never fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/args.hpp"
#include "app/records.hpp"
#include "framework/json_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tvx::app::Json;
  auto parsed =
      tvx::vesko::parse_json_input(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const Json& value = *parsed;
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
