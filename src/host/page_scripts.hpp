#pragma once
// Scripts the front ends inject into every page before the page's own scripts.

#include <string>
#include <string_view>

namespace tvx::host {

// The framework's page bridge, window.__VESKO_INTERNALS__ (invoke, numbered
// callbacks, event listeners), over `transport`: a JavaScript expression for an
// object with send(cmd, args) -> Promise of the answer. The bridge also keeps
// window.__VESKO_NATIVE__ = {alert, confirm, prompt} (the browser's own) for a
// front end that needs them after the dialog script replaced them, and offers
// __VESKO_INTERNALS__.deliver(event, payload) for the host to hand the page an
// event.
std::string bridge_script(std::string_view transport);

// The dialog plug-in's start script: alert and confirm through
// "plugin:dialog|message" and "plugin:dialog|confirm".
std::string_view dialog_script();

// Presses on an element carrying data-vesko-drag-region start moving the
// window; a double click there toggles maximised size.
std::string_view drag_region_script();

}  // namespace tvx::host
