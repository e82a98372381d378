/*
 * Holds the converter page's path dialog as JavaScript source in a raw string and hands it out
 * unchanged. Evaluating the script builds a stylesheet and small helpers once, then yields a
 * function that queues each request behind the previous one on a shared promise chain. Each
 * request draws a modal dialog inside an open shadow root under a fresh host element, and reads
 * the text area when the dialog closes. It resolves with the cleaned paths, or null for Cancel,
 * Escape or an empty list, then removes the host and gives focus back to the element that had it.
 */
#include "host/browser_dialog.hpp"

namespace tvx::host {

namespace {

// Drawn in a shadow root, so that neither the page's styles nor the dialog's
// reach the other; the page's theme variables still come through, with the
// converter page's own values as fallbacks. Texts are set as text, never as
// markup: a title or filter name is shown as it is.
constexpr std::string_view kPathsDialog = R"JS((function () {
  var style = [
    ":host { all: initial; }",
    "dialog { box-sizing: border-box; width: min(36rem, calc(100vw - 2rem)); margin: auto; padding: 1rem;",
    "  border: 1px solid var(--border, oklch(100% 0 0 / .1)); border-radius: calc(var(--radius, .65rem) + 4px);",
    "  background: var(--card, oklch(21% .006 285.885)); color: var(--foreground, oklch(98.5% 0 0));",
    "  font: .875rem/1.25rem system-ui, sans-serif; }",
    "dialog::backdrop { background: rgb(0 0 0 / .6); }",
    "h2 { margin: 0 0 .75rem; font-size: .875rem; font-weight: 600; }",
    "label { display: block; margin-bottom: .375rem; font-size: .75rem; line-height: 1rem; }",
    "textarea { box-sizing: border-box; display: block; width: 100%; min-height: 8rem; resize: vertical;",
    "  padding: .5rem; border: 1px solid var(--border, oklch(100% 0 0 / .1));",
    "  border-radius: calc(var(--radius, .65rem) - 2px); background: var(--background, oklch(14.1% .005 285.823));",
    "  color: inherit; font: .75rem/1rem ui-monospace, monospace; white-space: pre; overflow-x: auto; }",
    "textarea:focus { outline: none; border-color: var(--primary, oklch(79.5% .184 86.047)); }",
    ".hint { margin: .375rem 0 0; font-size: .75rem; line-height: 1rem;",
    "  color: var(--muted-foreground, oklch(70.5% .015 286.067)); }",
    ".buttons { display: flex; justify-content: flex-end; gap: .5rem; margin-top: 1rem; }",
    "button { padding: .375rem .75rem; border: 1px solid var(--border, oklch(100% 0 0 / .1));",
    "  border-radius: calc(var(--radius, .65rem) - 2px); background: transparent; color: inherit;",
    "  font: 500 .75rem/1rem system-ui, sans-serif; cursor: pointer; }",
    "button:hover { background: var(--accent, oklch(27.4% .006 286.033)); }",
    "button.open { border-color: transparent; background: var(--primary, oklch(79.5% .184 86.047));",
    "  color: var(--primary-foreground, oklch(12.1% .095 57.708)); }",
    "button:focus-visible { outline: 2px solid var(--foreground, oklch(98.5% 0 0)); outline-offset: 2px; }"
  ].join("\n");

  function element(tag, props, parent) {
    var e = document.createElement(tag);
    for (var k in props) e[k] = props[k];
    if (parent) parent.appendChild(e);
    return e;
  }

  // One path per line; "C:\scans\a.las" in double quotes is C:\scans\a.las.
  function pathsOf(text) {
    return text.split(/\r?\n/).map(function (line) {
      var p = line.trim();
      if (p.length >= 2 && p[0] === "\"" && p[p.length - 1] === "\"") p = p.slice(1, -1).trim();
      return p;
    }).filter(function (p) { return p.length > 0; });
  }

  function filterText(filters) {
    if (!Array.isArray(filters)) return "";
    return filters.map(function (f) {
      var extensions = Array.isArray(f && f.extensions) ? f.extensions : [];
      var list = extensions.map(function (x) { return "." + x; }).join(", ");
      return f && f.name ? f.name + (list ? " (" + list + ")" : "") : list;
    }).filter(function (t) { return t.length > 0; }).join("; ");
  }

  function show(options) {
    return new Promise(function (resolve) {
      var multiple = options.multiple === true;
      var before = document.activeElement;
      var host = element("div", {}, document.body);
      var root = host.attachShadow({ mode: "open" });
      element("style", { textContent: style }, root);
      var dialog = element("dialog", {}, root);
      dialog.setAttribute("aria-labelledby", "title");
      element("h2", {
        id: "title",
        textContent: typeof options.title === "string" && options.title ? options.title
                                                                       : multiple ? "Open files" : "Open a file"
      }, dialog);
      var form = element("form", { method: "dialog" }, dialog);
      element("label", {
        htmlFor: "paths",
        textContent: multiple ? "Paths of the files to open, one per line:" : "Path of the file to open:"
      }, form);
      var area = element("textarea", { id: "paths", rows: multiple ? 8 : 2, spellcheck: false }, form);
      area.setAttribute("wrap", "off");
      area.setAttribute("autocomplete", "off");
      area.setAttribute("autocapitalize", "off");
      var hint = filterText(options.filters);
      if (hint) element("p", { className: "hint", textContent: hint }, form);
      var buttons = element("div", { className: "buttons" }, form);
      element("button", { type: "submit", value: "cancel", textContent: "Cancel" }, buttons);
      var open = element("button", { type: "submit", value: "open", className: "open", textContent: "Open" },
                         buttons);
      // Enter starts a new line; Ctrl+Enter (Cmd+Enter) opens.
      area.addEventListener("keydown", function (e) {
        if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          form.requestSubmit(open);
        }
      });
      // Submitting closes the dialog with the button's value; Escape closes it with none.
      dialog.addEventListener("close", function () {
        var paths = dialog.returnValue === "open" ? pathsOf(area.value) : [];
        host.remove();
        if (before && before.isConnected && typeof before.focus === "function") {
          before.focus({ preventScroll: true });
        }
        resolve(paths.length > 0 ? paths : null);
      });
      dialog.showModal();
      area.focus();
    });
  }

  var turn = Promise.resolve();
  return function (options) {
    var shown = turn.then(function () { return show(options || {}); });
    turn = shown.catch(function () {});
    return shown;
  };
})())JS";

}  // namespace

// The view points at a constexpr string with static storage, so it stays valid for the whole
// program and needs no copy. Each evaluation of the script yields its own queue, so requests wait
// for each other only when they go through the same evaluated function. In the script, pathsOf
// turns "a.las\r\n\r\n  \"b.laz\" " into ["a.las", "b.laz"]. filterText turns [{name: "Clouds",
// extensions: ["las", "laz"]}, {extensions: ["e57"]}] into "Clouds (.las, .laz); .e57". The
// queue's tail swallows a rejection so that one failed dialog does not block later ones.
std::string_view paths_dialog_script() { return kPathsDialog; }

}  // namespace tvx::host
