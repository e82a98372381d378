/*
 * Wraps PROJ to check and convert WKT texts, always on the calling thread's context from
 * detail::thread_context. read_crs is the common gate: it strips trailing NULs, refuses empty text
 * or text with an inner NUL, and keeps only objects PROJ classes as a coordinate system. The
 * public functions then ask PROJ for the system's type or its first component, or export a
 * one-line WKT 1. Each PROJ call is followed by clear_error, so no error message stays in the
 * shared context for the next caller on the thread.
 */
#include "crs/wkt_reading.hpp"

#include "crs/proj_context.hpp"

namespace tvx::crs {
namespace {

using detail::PjPtr;

// For example, "abc\0\0" becomes "abc"; a text of NULs alone becomes empty, which read_crs then
// refuses.
std::string without_trailing_nuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}

// The system PROJ reads from the text in the calling thread's context; a
// failure leaves no complaint behind in it.
PjPtr read_crs(detail::Context& context, std::string_view text) {
  const std::string wkt = without_trailing_nuls(text);
  // c_str() would end the text at an inner NUL, so PROJ would read only its first part; such text
  // is refused instead.
  if (wkt.empty() || wkt.find('\0') != std::string::npos) return nullptr;
  PjPtr crs(proj_create(context.get(), wkt.c_str()));
  context.clear_error();
  // proj_create also builds operations and other objects; anything that is not a system is
  // released by PjPtr, and null is returned.
  if (crs && !proj_is_crs(crs.get())) return nullptr;
  return crs;
}

std::optional<std::string> one_line_wkt1(detail::Context& context, const PJ* crs) {
  // PROJ's option list ends with a null pointer.
  const char* const options[] = {"MULTILINE=NO", nullptr};
  const char* wkt = proj_as_wkt(context.get(), crs, PJ_WKT1_GDAL, options);
  context.clear_error();
  if (wkt == nullptr) return std::nullopt;
  // Copied because the string proj_as_wkt returns stays valid only while the PJ object does.
  return std::string(wkt);
}

}  // namespace

bool proj_reads_wkt(std::string_view wkt) {
  return read_crs(detail::thread_context(), wkt) != nullptr;
}

bool is_vertical_wkt(std::string_view wkt) {
  const PjPtr crs = read_crs(detail::thread_context(), wkt);
  return crs && proj_get_type(crs.get()) == PJ_TYPE_VERTICAL_CRS;
}

std::optional<std::string> compound_horizontal_wkt(std::string_view wkt) {
  detail::Context& context = detail::thread_context();
  const PjPtr crs = read_crs(context, wkt);
  if (!crs || proj_get_type(crs.get()) != PJ_TYPE_COMPOUND_CRS) return std::nullopt;
  // Index 0 is the compound's first component. A null result is cleared from the context and
  // becomes nothing.
  const PjPtr horizontal(proj_crs_get_sub_crs(context.get(), crs.get(), 0));
  context.clear_error();
  if (!horizontal) return std::nullopt;
  return one_line_wkt1(context, horizontal.get());
}

Expected<std::string, std::string> proj4_wkt(std::string_view proj4) {
  detail::Context& context = detail::thread_context();
  std::string text(proj4);
  // PROJ reads "+proj=..." as an operation unless it is marked as a system.
  if (text.find("+type=crs") == std::string::npos) text += " +type=crs";
  // Cleared first, so error_message reports this call's failure and not an earlier one.
  context.clear_error();
  PjPtr crs(proj_create(context.get(), text.c_str()));
  if (!crs || !proj_is_crs(crs.get())) {
    std::string why = crs ? "it is not a coordinate system" : context.error_message();
    context.clear_error();
    return unexpected(std::move(why));
  }
  auto wkt = one_line_wkt1(context, crs.get());
  if (!wkt) return unexpected(std::string("PROJ cannot write it as WKT 1"));
  // Round trip: the WKT 1 PROJ wrote is accepted only if PROJ also reads it back as a system.
  if (!read_crs(context, *wkt)) return unexpected(std::string("PROJ cannot read its WKT 1 back"));
  return std::move(wkt).value();
}

}  // namespace tvx::crs
