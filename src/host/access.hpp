#pragma once
// Which framework and plug-in commands ("plugin:<plug-in>|<command>") the page
// of a window may call. The tables are constants resolved from the capability
// files when the program was built; nothing is resolved at run time. The
// application's own commands are never looked up here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/vesko.hpp"

namespace tvx::host {

struct Grant {
  std::optional<std::uint64_t> command_scope;  // key into AccessTables::command_scopes
  std::vector<std::string> windows;            // glob patterns over the window label
  std::vector<std::string> webviews;           // glob patterns over the web-view label
  bool local_origin = true;                    // else `remote_origin` is a URL pattern
  std::string remote_origin;
};

struct Scope {
  std::vector<vesko::Json> allow;
  std::vector<vesko::Json> deny;
};

struct AccessTables {
  // Ordered by key in byte order, as std::map<std::string> keeps them.
  std::map<std::string, std::vector<Grant>> allowed;
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // by plug-in name
};

// The tables of this build: 103 allowed commands granted to window "main",
// nothing denied, one command scope (every path, for "plugin:fs|read_file").
AccessTables build_access_tables();

// Glob match of a label: '*' any run of characters, '?' one character, the
// rest literal.
bool glob_match(std::string_view pattern, std::string_view text);

// The grants of `command` that match the caller; empty when the call is refused
// (no entry, a denial, or no grant for this window and origin). Lookup is by the
// exact name.
std::vector<const Grant*> matching_grants(const AccessTables& tables, std::string_view command,
                                          const vesko::InvokeAccess& access);

// The framework's access hook over these tables.
vesko::AccessCheck make_access_check(AccessTables tables);

}  // namespace tvx::host
