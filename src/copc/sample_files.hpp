#pragma once
// COPC files written by our writer for the tests and the outside checks: random
// points of each output format, the fallback path, a small memory budget, a mapped
// input format and points on the root cube's faces.

#include <cstdint>
#include <string>
#include <vector>

#include "copc/error.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace tvx::copc::samples {

struct Sample {
  std::string name;
  std::uint8_t input_format = 6;
  std::uint16_t extra_bytes = 0;
  std::uint64_t count = 0;
  std::uint64_t memory_budget = 0;
  bool on_faces = false;  // points on a lattice that includes the bounds' faces
};

const std::vector<Sample>& all_samples();

// The input header and points of a sample (bounds are those of the points).
void make_input(const Sample& s, las::LasHeader& header, std::vector<las::Point>& points);

// Writes the sample with CopcWriter::write; returns the writer's outcome.
Expected<void, CopcError> write_sample(const Sample& s, const std::string& path);

}  // namespace tvx::copc::samples
