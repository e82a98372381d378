/*
 * Holds the JavaScript texts that front ends inject into pages. bridge_script places a
 * caller-given transport expression between a fixed head and tail, which together define
 * window.__VESKO_INTERNALS__. dialog_script and drag_region_script return fixed texts that look
 * that object up and return early without it, so they must run after the bridge.
 */
#include "host/page_scripts.hpp"

namespace tvx::host {

namespace {

// Runs once per document. Listeners are kept on the page side: the host sends
// every event it emits and the page hands each one to the callbacks of the
// listeners registered for its name.
constexpr std::string_view kBridgeHead = R"JS((function () {
  if (window.__VESKO_INTERNALS__) return;
  var transport = )JS";

// The tail ends the `var transport = ` statement with ";", so the text spliced between head and
// tail must be a single expression. The head's early return makes a second injection into the same
// document do nothing. invoke records the number that "plugin:event|listen" answers as a listener
// id, together with its event and handler callback id, and "plugin:event|unlisten" removes it by
// args.eventId. deliver calls the callback of every matching listener and logs an error from one
// without stopping the others. The object is frozen and neither writable nor configurable, so page
// scripts cannot replace it.
constexpr std::string_view kBridgeTail = R"JS(;
  window.__VESKO_NATIVE__ = {
    alert: window.alert.bind(window),
    confirm: window.confirm.bind(window),
    prompt: window.prompt.bind(window)
  };
  var callbacks = new Map();
  var nextCallback = 1;
  var listeners = new Map();
  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      return fn && fn(value);
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function invoke(cmd, args) {
    if (args === undefined) args = {};
    return Promise.resolve(transport.send(String(cmd), args)).then(function (value) {
      if (cmd === "plugin:event|listen" && args && typeof value === "number") {
        listeners.set(value, { event: args.event, handler: args.handler });
      }
      if (cmd === "plugin:event|unlisten" && args) listeners.delete(args.eventId);
      return value;
    });
  }
  function deliver(event, payload) {
    listeners.forEach(function (listener, id) {
      if (listener.event !== event) return;
      var cb = callbacks.get(listener.handler);
      if (!cb) return;
      try {
        cb({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }
  Object.defineProperty(window, "__VESKO_INTERNALS__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      deliver: deliver
    }),
    writable: false,
    configurable: false
  });
})();
)JS";

// alert returns at once and ignores a failed invoke. confirm returns the promise of the answer
// instead of a boolean. prompt stays the browser's own.
constexpr std::string_view kDialogScript = R"JS((function () {
  var internals = window.__VESKO_INTERNALS__;
  if (!internals) return;
  window.alert = function (message) {
    internals.invoke("plugin:dialog|message", { message: String(message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return internals.invoke("plugin:dialog|confirm", { message: String(message) });
  };
})();
)JS";

// Only a single primary-button press on the marked element itself starts a drag. The second press
// of a double click (detail 2) therefore starts none, which leaves the dblclick handler to toggle
// maximised size.
constexpr std::string_view kDragScript = R"JS((function () {
  var internals = window.__VESKO_INTERNALS__;
  if (!internals) return;
  var attr = "data-vesko-drag-region";
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || e.detail !== 1) return;
    if (!(e.target instanceof Element) || !e.target.hasAttribute(attr)) return;
    e.preventDefault();
    internals.invoke("plugin:window|start_dragging").catch(function () {});
  });
  document.addEventListener("dblclick", function (e) {
    if (!(e.target instanceof Element) || !e.target.hasAttribute(attr)) return;
    internals.invoke("plugin:window|internal_toggle_maximize").catch(function () {});
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view transport) {
  std::string script;
  // Reserves the exact length of the three pieces joined.
  script.reserve(kBridgeHead.size() + transport.size() + kBridgeTail.size());
  script.append(kBridgeHead).append(transport).append(kBridgeTail);
  return script;
}

std::string_view dialog_script() { return kDialogScript; }
std::string_view drag_region_script() { return kDragScript; }

}  // namespace tvx::host
