#pragma once
// The projection layer: a coordinate reference system made from a PROJ.4
// string, and the transform of 3D points from one such system to another.
//
// Units are those of the systems themselves: metres or feet for projected
// systems, and for geographic systems degrees with longitude first (x) and
// latitude second (y), the way LAS files store them. Heights pass through in
// the units they come in unless a datum change moves them.
//
// Datum changes use the best operation PROJ can run offline. When the
// accurate one needs a grid file that is not installed, PROJ falls back to the
// next best it can instantiate, and to a ballpark (datum-free) transform as a
// last resort; `Transformer::is_ballpark` tells when that happened.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "crs/proj_context.hpp"

namespace tvx::crs {

// An error of the projection library: its numeric code (0 when it gave none)
// and its message.
struct ProjError {
  int code = 0;
  std::string message;

  // Diagnostic form for "{:?}" in messages: ProjError { code: 1027, message: "..." }
  std::string debug() const;
};

class Projection {
 public:
  enum class Kind { Geographic, Projected, Other };

  // Makes a projection from a PROJ.4 string such as "+proj=utm +zone=17
  // +datum=WGS84 +units=m +no_defs" (the "+type=crs" marker is optional).
  // Fails with PROJ's message when the library refuses the string or the
  // string does not describe a coordinate reference system.
  static Expected<Projection, ProjError> from_proj4(std::string_view definition);

  // The PROJ string the projection was made from, as given.
  const std::string& definition() const { return definition_; }
  Kind kind() const { return kind_; }
  bool is_geographic() const { return kind_ == Kind::Geographic; }

 private:
  Projection(std::string definition, std::string crs_text, Kind kind)
      : definition_(std::move(definition)), crs_text_(std::move(crs_text)), kind_(kind) {}
  friend class Transformer;
  friend Expected<void, ProjError> transform_point(const Projection&, const Projection&, double&,
                                                   double&, double&);

  std::string definition_;
  std::string crs_text_;  // what PROJ is given: the definition with "+type=crs"
  Kind kind_;
};

// Transforms points from one projection to another. Owns its own PROJ
// context: one Transformer must not be used by two threads at once, but any
// number of Transformers may run side by side.
class Transformer {
 public:
  static Expected<Transformer, ProjError> create(const Projection& source,
                                                 const Projection& target);

  Transformer(Transformer&&) noexcept = default;
  Transformer& operator=(Transformer&& other) noexcept;
  ~Transformer();

  // Transforms (x, y, z) in place. On failure the point is left unchanged.
  Expected<void, ProjError> transform(double& x, double& y, double& z);

  // True when PROJ could only find a datum-free approximation between the two
  // systems (for instance because the grid of the accurate one is missing).
  bool is_ballpark() const { return ballpark_; }

 private:
  Transformer() = default;
  std::unique_ptr<detail::Context> ctx_;
  detail::PjPtr op_;
  bool ballpark_ = false;
};

// One point from `source` to `target`, in place. The calling thread keeps the
// transformer of its last pair, so runs of calls with the same two
// projections cost no more than Transformer::transform.
Expected<void, ProjError> transform_point(const Projection& source, const Projection& target,
                                          double& x, double& y, double& z);

}  // namespace tvx::crs
