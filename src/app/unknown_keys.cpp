/*
 * Lists the argument keys that a command's key table does not know, descending into each known key
 * that holds a record of its own and prefixing nested keys with their parent's path.
 */
#include "app/unknown_keys.hpp"

#include "app/command_table.hpp"

namespace tvx::app {

namespace {

void collect(const RecordKeys& record, const vesko::Json& value, const std::string& prefix,
             std::vector<std::string>& out) {
  // Only records are checked; a value of another type is the reader's error.
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const RecordKeys::Key* known = record.find(key);
    if (known == nullptr) {
      out.push_back(prefix + key);
    } else if (known->record != nullptr) {
      // A known key that describes a record is searched inside with its name and a dot as the
      // prefix, so "a" holding an unknown "b" gives "a.b".
      collect(*known->record, member, prefix + key + ".", out);
    }
  }
}

}  // namespace

std::vector<std::string> unknown_argument_keys(std::string_view command, const vesko::Json& args) {
  std::vector<std::string> out;
  if (const Command* known = find_command(command)) collect(known->args, args, "", out);
  return out;
}

}  // namespace tvx::app
