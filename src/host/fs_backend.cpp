/*
 * Serves the file commands of a plug-in call. FsBackend::handle claims the six path commands,
 * checks the `path` argument, and asks fs_path_allowed whether the scopes reached by the caller's
 * grants admit that path; only after both checks pass does it touch the file system.
 * fs_path_allowed gathers, from the shared AccessTables, the command scope named by each matching
 * grant plus the global "fs" scope, then weighs their deny and allow entries. Reads are
 * whole-file, capped by kMaxReadFileBytes, and every answer goes out through the invoke's
 * responder.
 */
#include "host/fs_backend.hpp"

#include <sys/stat.h>

#include "common/file.hpp"

namespace tvx::host {

namespace {

// An entry that is not an object, or has no string "path", returns false, so it neither allows nor
// denies in fs_path_allowed.
bool scope_entry_matches(const vesko::Json& entry, std::string_view path) {
  if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) return false;
  const std::string pattern = entry["path"].get<std::string>();
  if (pattern == "**") return true;
  // Scope paths are plain globs here; '*' also crosses separators.
  return glob_match(pattern, path);
}

}  // namespace

// A deny match in any gathered scope refuses the path, even when an earlier scope already allowed
// it, while allows from different scopes add up. With no scope gathered, or only empty ones,
// `allowed` stays false and every path is refused. For example, a grant scope allowing "**" and a
// global scope denying the path still gives false.
bool fs_path_allowed(const AccessTables& tables, std::string_view command,
                     const vesko::InvokeAccess& access, std::string_view path) {
  std::vector<const Scope*> scopes;
  for (const Grant* grant : matching_grants(tables, command, access)) {
    if (!grant->command_scope) continue;
    // A grant that names a scope absent from the table contributes nothing; the call goes on with
    // the other scopes.
    auto it = tables.command_scopes.find(*grant->command_scope);
    if (it != tables.command_scopes.end()) scopes.push_back(&it->second);
  }
  if (auto global = tables.global_scopes.find("fs"); global != tables.global_scopes.end()) {
    scopes.push_back(&global->second);
  }
  bool allowed = false;
  for (const Scope* scope : scopes) {
    for (const auto& entry : scope->deny) {
      if (scope_entry_matches(entry, path)) return false;
    }
    for (const auto& entry : scope->allow) allowed = allowed || scope_entry_matches(entry, path);
  }
  return allowed;
}

// Returns false, with no response sent, for any command outside the list. Every other path ends
// with exactly one reject or resolve and returns true. Arguments are checked before access, and
// access before the file system, so a refused path is never stat'ed or opened.
bool FsBackend::handle(const std::string& command, vesko::Invoke& invoke) {
  static const char* const kPathCommands[] = {
      "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
  };
  bool known = false;
  for (const char* name : kPathCommands) known = known || command == name;
  if (!known) return false;

  const vesko::Json& args = invoke.args;
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    invoke.responder.reject("invalid args `path` for command `" + command + "`: command " +
                            command + " missing required key path");
    return true;
  }
  const std::string path = args["path"].get<std::string>();
  if (!fs_path_allowed(*tables_, invoke.cmd, invoke.access, path)) {
    invoke.responder.reject("forbidden path: " + path);
    return true;
  }
  if (command == "exists") {
    struct stat st {};
    // stat follows symbolic links, so a link to a missing target, or a path whose parent directory
    // cannot be searched, answers false rather than an error.
    invoke.responder.resolve(::stat(path.c_str(), &st) == 0);
    return true;
  }
  if (command == "read_file" || command == "read_text_file") {
    // Regular files only, opened without waiting: a FIFO or device would hold
    // the caller in open or hand it an endless stream.
    auto file = InputFile::open(path);
    if (!file) {
      invoke.responder.reject("failed to open file at path: " + path +
                              " with error: " + file.error());
      return true;
    }
    // The size is checked before the buffer is allocated. At 32 MiB the limit is 33,554,432 bytes,
    // so a file one byte longer is refused without any of it being read.
    if (file->size() > kMaxReadFileBytes) {
      invoke.responder.reject("failed to read file at path: " + path + " with error: the file is " +
                              std::to_string(file->size()) + " bytes, more than the " +
                              std::to_string(kMaxReadFileBytes) + " bytes that " + command +
                              " reads");
      return true;
    }
    std::vector<std::uint8_t> bytes(file->size());
    BufferedReader reader(*file);
    if (auto read = reader.read_exact(bytes); !read) {
      invoke.responder.reject("failed to read file at path: " + path +
                              " with error: " + read.error());
      return true;
    }
    if (command == "read_file") {
      // Binary, not an array of numbers: the page's JSON is written from the
      // bytes themselves (host/json_text.hpp).
      invoke.responder.resolve(vesko::Json::binary(std::move(bytes)));
    } else {
      // The bytes go into the string as they are, with no check that they form valid text.
      invoke.responder.resolve(std::string(bytes.begin(), bytes.end()));
    }
    return true;
  }
  // Directory listing, creation and line reading are reached by no scope of
  // this build; a path that got through would need them.
  invoke.responder.reject("Command " + invoke.cmd + " is not available in this front end");
  return true;
}

}  // namespace tvx::host
