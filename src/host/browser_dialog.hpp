#pragma once
// The browser front end's stand-in for the native file dialog. A page in a
// browser cannot see the machine's files, and the browser's own prompt() takes
// one line only: the page is shown a dialog of its own, drawn over it, with a
// text area that takes one path per line, typed or pasted.

#include <string_view>

namespace tvx::host {

// A JavaScript expression for a function (options) -> Promise of a list of
// paths, or of null when the dialog was dismissed or left empty. `options` are
// the dialog plug-in's "open" options; their title and filters are shown,
// `multiple` chooses the wording. Lines are trimmed, blank ones dropped, and a
// path wrapped in double quotes (as a file manager copies it) is unwrapped.
// One dialog shows at a time; requests made meanwhile wait their turn.
std::string_view paths_dialog_script();

}  // namespace tvx::host
