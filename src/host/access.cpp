/*
 * Builds the constant access tables for page calls of the form "plugin:<plug-in>|<command>" and
 * decides calls against them. build_access_tables expands a static list of plug-in command groups
 * into one allowed entry per command, each granted to window "main" for local pages. It then adds
 * the extra grants and the single path scope. matching_grants looks a command up by its exact name
 * and lets any matching denial refuse it first. It then returns the allowed grants whose window or
 * web-view pattern and origin fit the caller, and make_access_check wraps that in the framework's
 * yes/no hook.
 */
#include "host/access.hpp"

#include <memory>
#include <utility>

namespace tvx::host {

namespace {

// One plug-in's group of names; each name becomes the key "plugin:<plugin>|<name>".
struct PluginCommands {
  const char* plugin;
  std::vector<const char*> commands;
};

// Resolved from the default sets core:default, dialog:default and fs:default,
// all granted to window "main". The two "scope-app-*" names came through the
// resolution as if they were commands; they stay so that the table is exactly
// what the build resolved, and no command of the plug-in carries those names.
const std::vector<PluginCommands>& granted_commands() {
  // Built once, on first use: 102 names in 11 groups, and with start_dragging, added below, the
  // tables hold 103 keys.
  static const std::vector<PluginCommands> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "vesko_version", "version"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
  };
  return table;
}

// A grant for local pages of window "main" only; it has no web-view patterns, so only the window
// label can match. `scope`, when given, is a key into command_scopes.
Grant main_grant(std::optional<std::uint64_t> scope = std::nullopt) {
  Grant g;
  g.command_scope = scope;
  g.windows = {"main"};
  g.local_origin = true;
  return g;
}

}  // namespace

AccessTables build_access_tables() {
  AccessTables tables;
  for (const auto& group : granted_commands()) {
    for (const char* command : group.commands) {
      // For example, group "dialog" with command "open" gives the key "plugin:dialog|open".
      std::string key = std::string("plugin:") + group.plugin + "|" + command;
      tables.allowed[key].push_back(main_grant());
    }
  }
  // Commands granted again beyond their default set; for read_file the extra
  // grant (with the scope of every path) comes first.
  const std::uint64_t every_path = 1;
  // operator[] finds the entry the loop made; inserting at the front makes the scoped grant index
  // 0 and the unscoped default index 1.
  auto& read_file = tables.allowed["plugin:fs|read_file"];
  read_file.insert(read_file.begin(), main_grant(every_path));
  tables.allowed["plugin:dialog|open"].push_back(main_grant());
  // emit and listen end with three grants, emit_to and unlisten with two. matching_grants returns
  // each one that fits, while the access check only asks whether any did.
  for (int i = 0; i < 2; ++i) tables.allowed["plugin:event|emit"].push_back(main_grant());
  tables.allowed["plugin:event|emit_to"].push_back(main_grant());
  for (int i = 0; i < 2; ++i) tables.allowed["plugin:event|listen"].push_back(main_grant());
  tables.allowed["plugin:event|unlisten"].push_back(main_grant());
  // The page's header is the window's drag region; the host's page script asks
  // for the move with this command.
  tables.allowed["plugin:window|start_dragging"].push_back(main_grant());

  // Scope 1 allows the path pattern "**"; the fs global scope has no allow or deny entries.
  Scope all;
  all.allow.push_back(vesko::Json{{"path", "**"}});
  tables.command_scopes.emplace(every_path, std::move(all));
  tables.global_scopes.emplace("fs", Scope{});
  return tables;
}

// After a mismatch following a '*', the star swallows one more text character and matching
// resumes. "m*n" against "main": 'a' and 'i' fail against 'n' and are absorbed, 'n' matches and
// the pattern ends, so true. Against "mainx", 'x' is absorbed too, but the pattern stops at 'n',
// so false.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// A grant fits when a window pattern matches the caller's window or a web-view pattern matches its
// web view, and the origin kind agrees. A local grant needs a local page; a remote grant needs a
// non-local page whose origin matches remote_origin.
bool grant_matches(const Grant& grant, const vesko::InvokeAccess& access) {
  bool window = false;
  for (const auto& pattern : grant.windows) window = window || glob_match(pattern, access.window);
  bool webview = false;
  for (const auto& pattern : grant.webviews) {
    webview = webview || glob_match(pattern, access.webview);
  }
  if (!window && !webview) return false;
  if (grant.local_origin) return access.local_origin;
  return !access.local_origin && glob_match(grant.remote_origin, access.origin);
}

}  // namespace

std::vector<const Grant*> matching_grants(const AccessTables& tables, std::string_view command,
                                          const vesko::InvokeAccess& access) {
  std::vector<const Grant*> found;
  std::string key(command);
  // One matching denial refuses the call before any allowed grant is looked at.
  if (auto denied = tables.denied.find(key); denied != tables.denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_matches(grant, access)) return found;
    }
  }
  auto it = tables.allowed.find(key);
  if (it == tables.allowed.end()) return found;
  // The pointers point into `tables`; they stay valid only while those tables live unchanged.
  for (const auto& grant : it->second) {
    if (grant_matches(grant, access)) found.push_back(&grant);
  }
  return found;
}

vesko::AccessCheck make_access_check(AccessTables tables) {
  // The tables move into one shared constant copy that every copy of the hook shares; each call
  // only asks whether any grant matched.
  auto shared = std::make_shared<const AccessTables>(std::move(tables));
  return [shared](std::string_view command, const vesko::InvokeAccess& access) {
    return !matching_grants(*shared, command, access).empty();
  };
}

}  // namespace tvx::host
