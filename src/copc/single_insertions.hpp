#pragma once
// Points inserted into a CopcWriter one at a time, in a caller's own loop with
// the rules of CopcWriter::write. The pipelines write through write_prepared;
// these serve tests (what one thread placing every point gives, byte for byte),
// benchmarks and test scenes.

#include <cstdint>

#include "common/expected.hpp"
#include "copc/error.hpp"
#include "copc/records.hpp"
#include "copc/writer.hpp"
#include "las/point.hpp"

namespace tvx::copc {

// Inserts `point` by its cells at `depth`, as write() does for the first n points.
Expected<void, CopcError> add_point(CopcWriter& writer, const las::Point& point,
                                    std::uint64_t depth);
// Inserts `point` through the fallback, as write() does for small inputs and
// for points beyond the n announced.
Expected<void, CopcError> add_point_fallback(CopcWriter& writer, const las::Point& point);
// Whether the node `key` was written out by the memory-budget flush or as a
// full node of the fallback (it then takes no more points).
bool is_flushed(const CopcWriter& writer, const VoxelKey& key);

}  // namespace tvx::copc
