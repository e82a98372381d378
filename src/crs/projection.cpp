#include "crs/projection.hpp"

#include <cmath>
#include <optional>
#include <utility>

namespace tvx::crs {
namespace {

ProjError error_from(const detail::Context& ctx) {
  return ProjError{ctx.error_code(), ctx.error_message()};
}

// "+proj=... " strings describe a bare operation to PROJ unless they carry the
// CRS marker; other forms (e.g. WKT or "EPSG:4326") are passed as they are.
std::string crs_text_for(std::string_view definition) {
  std::string text(definition);
  const bool proj_style =
      text.find("+proj=") != std::string::npos || text.find("+init=") != std::string::npos;
  if (proj_style && text.find("+type=crs") == std::string::npos) text += " +type=crs";
  return text;
}

Projection::Kind kind_of(PJ_TYPE type) {
  switch (type) {
    case PJ_TYPE_GEOGRAPHIC_2D_CRS:
    case PJ_TYPE_GEOGRAPHIC_3D_CRS:
    case PJ_TYPE_GEOGRAPHIC_CRS:
      return Projection::Kind::Geographic;
    case PJ_TYPE_PROJECTED_CRS:
      return Projection::Kind::Projected;
    default:
      return Projection::Kind::Other;
  }
}

// A bound CRS (one carrying +towgs84 or +nadgrids) is geographic or projected
// according to the system it wraps.
Projection::Kind kind_of_crs(PJ_CONTEXT* ctx, PJ* crs) {
  if (proj_get_type(crs) == PJ_TYPE_BOUND_CRS) {
    detail::PjPtr base(proj_get_source_crs(ctx, crs));
    return base ? kind_of(proj_get_type(base.get())) : Projection::Kind::Other;
  }
  return kind_of(proj_get_type(crs));
}

}  // namespace

std::string ProjError::debug() const {
  std::string out = "ProjError { code: " + std::to_string(code) + ", message: \"";
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\" }";
}

Expected<Projection, ProjError> Projection::from_proj4(std::string_view definition) {
  detail::Context& ctx = detail::thread_context();
  ctx.clear_error();
  std::string text = crs_text_for(definition);
  detail::PjPtr crs(proj_create(ctx.get(), text.c_str()));
  if (!crs) return unexpected(error_from(ctx));
  if (!proj_is_crs(crs.get())) {
    return unexpected(
        ProjError{0, "not a coordinate reference system: " + std::string(definition)});
  }
  const Kind kind = kind_of_crs(ctx.get(), crs.get());
  return Projection(std::string(definition), std::move(text), kind);
}

Expected<Transformer, ProjError> Transformer::create(const Projection& source,
                                                     const Projection& target) {
  Transformer t;
  t.ctx_ = std::make_unique<detail::Context>();
  PJ_CONTEXT* ctx = t.ctx_->get();
  // Both systems are made again in this transformer's context so that it owns
  // every PROJ object it uses.
  detail::PjPtr src(proj_create(ctx, source.crs_text_.c_str()));
  if (!src) return unexpected(error_from(*t.ctx_));
  detail::PjPtr dst(proj_create(ctx, target.crs_text_.c_str()));
  if (!dst) return unexpected(error_from(*t.ctx_));
  t.ctx_->clear_error();
  detail::PjPtr op(proj_create_crs_to_crs_from_pj(ctx, src.get(), dst.get(), nullptr, nullptr));
  if (!op) return unexpected(error_from(*t.ctx_));
  // Geographic systems in longitude, latitude order and degrees, projected
  // ones easting first, whatever axis order the definitions declare.
  t.op_.reset(proj_normalize_for_visualization(ctx, op.get()));
  if (!t.op_) return unexpected(error_from(*t.ctx_));
  t.ballpark_ = proj_coordoperation_has_ballpark_transformation(ctx, t.op_.get()) != 0;
  return t;
}

// The operation belongs to the context: it goes first.
Transformer& Transformer::operator=(Transformer&& other) noexcept {
  if (this != &other) {
    op_.reset();
    ctx_ = std::move(other.ctx_);
    op_ = std::move(other.op_);
    ballpark_ = other.ballpark_;
  }
  return *this;
}

Transformer::~Transformer() { op_.reset(); }

Expected<void, ProjError> Transformer::transform(double& x, double& y, double& z) {
  proj_errno_reset(op_.get());
  const PJ_COORD out = proj_trans(op_.get(), PJ_FWD, proj_coord(x, y, z, HUGE_VAL));
  const int err = proj_errno(op_.get());
  if (err != 0 || out.xyz.x == HUGE_VAL || out.xyz.y == HUGE_VAL || out.xyz.z == HUGE_VAL) {
    const char* text = err != 0 ? proj_context_errno_string(ctx_->get(), err) : nullptr;
    return unexpected(
        ProjError{err, text != nullptr ? text : "coordinate could not be transformed"});
  }
  x = out.xyz.x;
  y = out.xyz.y;
  z = out.xyz.z;
  return {};
}

Expected<void, ProjError> transform_point(const Projection& source, const Projection& target,
                                          double& x, double& y, double& z) {
  // Setting a transform up costs milliseconds (PROJ searches its database),
  // so each thread keeps the last one it made and reuses it for the same pair.
  struct Last {
    std::string source;
    std::string target;
    std::optional<Transformer> transformer;
  };
  thread_local Last last;
  if (!last.transformer || last.source != source.crs_text_ || last.target != target.crs_text_) {
    last.transformer.reset();
    auto t = Transformer::create(source, target);
    if (!t) return unexpected(std::move(t).error());
    last.transformer.emplace(std::move(t).value());
    last.source = source.crs_text_;
    last.target = target.crs_text_;
  }
  return last.transformer->transform(x, y, z);
}

}  // namespace tvx::crs
