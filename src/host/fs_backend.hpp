#pragma once
// The file-access plug-in's commands, shared by the front ends. Each command
// gets the scopes of the grants that admitted the call: "plugin:fs|read_file"
// carries the scope of every path; the other granted commands have no scope of
// their own and an empty global scope, so they reach no path.

#include <cstdint>
#include <memory>

#include "framework/vesko.hpp"
#include "host/access.hpp"

namespace tvx::host {

// The largest file that "read_file" and "read_text_file" read; a larger one is
// refused with an error. Its bytes travel to the page as JSON text, several
// times their size.
inline constexpr std::uint64_t kMaxReadFileBytes = 32 * 1024 * 1024;

class FsBackend final : public vesko::PluginBackend {
 public:
  explicit FsBackend(std::shared_ptr<const AccessTables> tables) : tables_(std::move(tables)) {}
  bool handle(const std::string& command, vesko::Invoke& invoke) override;

 private:
  std::shared_ptr<const AccessTables> tables_;
};

// Whether `path` is allowed by the scopes of the grants that admitted `command`
// for this caller and by the plug-in's global scope: some allow entry matches
// and no deny entry does. Entries are {"path": glob}; "**" matches every path.
bool fs_path_allowed(const AccessTables& tables, std::string_view command,
                     const vesko::InvokeAccess& access, std::string_view path);

}  // namespace tvx::host
