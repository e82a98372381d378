/*
 * Assembles the application context and reads parts of it back. build_app_context fills in the
 * identity, one window config, the access check and an asset provider over the embedded table,
 * then stores HostSettings with the page scripts in Context::extra under kHostSettingsKey.
 * host_settings reads that entry back. serve_asset maps a request path to the embedded bytes and a
 * media type from media_type_for.
 */
#include "host/context.hpp"

#include "host/access.hpp"
#include "host/page_scripts.hpp"

namespace tvx::host {

HostSettings host_settings(const vesko::Context& context) {
  auto it = context.extra.find(kHostSettingsKey);
  if (it != context.extra.end()) {
    // any_cast on a pointer yields null when the entry holds another type, so a wrong-typed value
    // also falls back to the defaults.
    if (const auto* settings = std::any_cast<HostSettings>(&it->second)) return *settings;
  }
  return HostSettings{};
}

std::string media_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  // The first matching suffix wins and the match is case-sensitive, so "/A.HTML" falls through to
  // application/octet-stream.
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

std::optional<vesko::Asset> serve_asset(const EmbeddedAssetTable& table, std::string_view path) {
  // Cuts at the first '?' or '#': "/app.js?v=2#top" becomes "/app.js".
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/" || path.empty()) path = "/index.html";
  auto bytes = lookup_asset(table, path);
  if (!bytes) return std::nullopt;
  vesko::Asset asset;
  asset.mime_type = media_type_for(path);
  asset.bytes = std::move(*bytes);
  return asset;
}

vesko::Context build_app_context(EmbeddedAssetTable table) {
  vesko::Context context;
  context.identifier = "com.vx.tervanolix";
  context.product_name = "Tervanolix";
  context.version = "0.1.0";

  vesko::WindowConfig main;
  main.label = "main";
  main.title = "Tervanolix";
  main.url = "index.html";
  main.width = 800;
  main.height = 600;
  main.resizable = true;
  main.decorations = true;
  context.windows.push_back(main);

  context.access = make_access_check(build_access_tables());
  // The lambda captures its own copy of the table by value, so the provider stays valid after this
  // function returns.
  context.assets = [table](std::string_view path) { return serve_asset(table, path); };

  HostSettings settings;
  settings.page_scripts = {std::string(dialog_script()), std::string(drag_region_script())};
  context.extra[kHostSettingsKey] = settings;
  return context;
}

}  // namespace tvx::host
