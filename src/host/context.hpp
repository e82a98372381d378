#pragma once
// The application context of this build: identity, window "main", the access
// tables, the embedded page behind the asset provider and the scripts that the
// front ends inject into every page before its own scripts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/vesko.hpp"
#include "host/assets.hpp"

namespace tvx::host {

// What the window front ends need beyond vesko::WindowConfig; stored in
// Context::extra under kHostSettingsKey.
struct HostSettings {
  int min_width = 600;
  int min_height = 500;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool drag_drop_enabled = true;
  // The dialog plug-in's start script (alert and confirm through native dialogs)
  // and the drag-region script; each front end puts its own bridge first.
  std::vector<std::string> page_scripts;
};

inline constexpr const char* kHostSettingsKey = "tvx.host";

// The settings stored in the context, or the defaults when there are none.
HostSettings host_settings(const vesko::Context& context);

// Media type of an asset by the extension of its path.
std::string media_type_for(std::string_view path);

// One asset as a page request asks for it: "/" is the document; the query and
// fragment are not part of the path. Nothing for an unknown path.
std::optional<vesko::Asset> serve_asset(const EmbeddedAssetTable& table, std::string_view path);

// The application context built from constants and the embedded page.
vesko::Context build_app_context(EmbeddedAssetTable table);

}  // namespace tvx::host
