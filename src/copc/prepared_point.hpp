#pragma once
// A point made ready for the writer's insertion ahead of time: everything the
// insertion needs of it that depends on no writer state (its checks, its raw
// record, its subsampling cells) is worked out by a PointPreparer, on any thread,
// so that the threads that place points (the writer's and, for large inputs,
// its placement workers) only walk the octree and take cells.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "copc/records.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace tvx::copc {

struct PreparedPoint {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double gps_time = 0.0;
  // The cell indices at the deepest level the insertion computes ahead (levels
  // above it follow by shifting) and at the root level.
  std::uint32_t cells[3] = {0, 0, 0};
  // The child taken at each level from the root down, three bits a level, for
  // path_levels levels: the nodes containing the point for as long as one child
  // contains it at each level (0 levels: the insertion walks the tree itself).
  std::uint64_t path = 0;
  std::uint8_t path_levels = 0;
  std::uint8_t root_cells[3] = {0, 0, 0};
  std::uint8_t return_number = 0;
  bool has_gps_time = false;
  // Its attributes differ from the writer's point format.
  bool attributes_differ = false;
  // Outside the root cube.
  bool outside = false;
  // No raw record could be made of it; the insertion reports why when it gets there.
  bool record_failed = false;
};

// A prepared point and its raw record of the writer's format.
struct PreparedRef {
  const PreparedPoint* point = nullptr;
  const std::uint8_t* record = nullptr;
};

// Prepares points for one writer and one announced count; copies share what
// they read, and any number of threads may prepare at once.
class PointPreparer {
 public:
  PointPreparer() = default;

  // Fills `out` and the record_length() bytes at `record`; when no record can be
  // made of the point (those bytes are then undefined), returns why.
  std::optional<std::string> prepare(const las::Point& point, PreparedPoint& out,
                                     std::uint8_t* record) const;

  std::size_t record_length() const { return record_length_; }
  std::uint64_t depth() const { return depth_; }

 private:
  friend class CopcWriter;
  struct Shared {
    las::LasHeader header;
    CopcInfo info;
    Bounds root;
  };
  std::shared_ptr<const Shared> shared_;
  std::size_t record_length_ = 0;
  std::uint64_t depth_ = 0;
};

// Where CopcWriter::write_prepared takes its points from.
class PreparedSource {
 public:
  virtual ~PreparedSource() = default;
  // The next point, valid until the following call; a null point at the end.
  virtual PreparedRef next() = 0;
  // The point `ahead` places after the one next() gave last, when it is at hand
  // already (null otherwise), valid until the following next(): its cells can
  // be on their way from memory before it is placed.
  virtual const PreparedPoint* peek(std::size_t ahead) const {
    (void)ahead;
    return nullptr;
  }
};

}  // namespace tvx::copc
