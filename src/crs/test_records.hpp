/*
 * Builds an las::Vlr in one call for the CRS tests; data defaults to the single byte "x", and
 * extended marks the record as an EVLR.
 */
#pragma once
// Records for the CRS tests.

#include <cstdint>
#include <string>
#include <utility>

#include "las/vlr.hpp"

namespace tvx::crs::testing {

inline las::Vlr record(std::string user_id, std::uint16_t id, std::string data = "x",
                       std::string description = "", bool extended = false) {
  las::Vlr v;
  v.user_id = std::move(user_id);
  v.record_id = id;
  v.description = std::move(description);
  // The string's bytes are copied into the record's data unchanged, embedded zero bytes included.
  v.data.assign(data.begin(), data.end());
  v.extended = extended;
  return v;
}

}  // namespace tvx::crs::testing
