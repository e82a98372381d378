// The built page in headless Chromium, with a stand-in for the host's bridge
// injected before the page's scripts: it must render, call the commands with
// the documented arguments and follow their answers and events.
// Usage: node page_smoke_test.mjs DIST_DIR
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

const { chromium } = await import(path.join(process.env.NODE_PATH, "playwright-core/index.mjs"));
const dist = process.argv[2];
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".ico": "image/x-icon" };
const server = http
  .createServer((req, res) => {
    const file = path.join(dist, req.url === "/" ? "/index.html" : req.url);
    if (!file.startsWith(dist) || !fs.existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
    res.end(fs.readFileSync(file));
  })
  .listen(0, "127.0.0.1");
await new Promise((r) => server.once("listening", r));

function bridge() {
  const callbacks = {};
  let next = 0;
  window.__calls = [];
  window.__VESKO_INTERNALS__ = {
    transformCallback: (fn) => ((callbacks[++next] = fn), next),
    unregisterCallback: (id) => delete callbacks[id],
    async invoke(cmd, args) {
      window.__calls.push([cmd, JSON.parse(JSON.stringify(args))]);
      switch (cmd) {
        case "plugin:event|listen":
          window.__emit = (payload) => callbacks[args.handler]?.({ event: args.event, id: 7, payload });
          return 7;
        case "plugin:dialog|open":
          return ["C:\\scans\\a.las", "C:\\scans\\b.txt", "/data/c.LAZ"];
        case "validate_file":
          return { valid: true, isCopc: false, hasCrs: true, epsgCode: 2230, pointCount: 1500, pointFormat: 3, fileSize: 2048, message: null };
        case "validate_epsg":
          return { valid: true, code: args.code, name: "NAD83 / California zone 6 (ftUS)" };
        case "convert_file":
          if (args.inputPath.endsWith(".LAZ")) throw "Conversion cancelled";
          return new Promise((resolve) => (window.__finish = resolve));
        default:
          return null;
      }
    },
  };
}

const browser = await chromium.launch({ executablePath: process.env.TVX_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"] });
const errors = [];
try {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.addInitScript(bridge);
  await page.goto(`http://127.0.0.1:${server.address().port}/`);

  assert.equal(await page.title(), "Tervanolix Desktop");
  assert.equal(await page.getAttribute("html", "class"), "dark");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "oklch(0.141 0.005 285.823)");
  await page.getByText("Drag & drop LAZ/LAS files").click();
  await page.getByRole("button", { name: "Convert 2 files" }).waitFor();
  assert.equal(await page.getByText("2.0 KB").count(), 2);
  await page.getByText("CRS Settings").click();
  assert.equal(await page.inputValue("input >> nth=0"), "2230");
  await page.getByText("auto-detected").waitFor();
  await page.getByText("NAD83 / California zone 6 (ftUS)").waitFor();

  await page.getByRole("button", { name: "Convert 2 files" }).click();
  await page.getByRole("button", { name: "Converting..." }).waitFor();
  await page.evaluate(() =>
    window.__emit({ file: "C:\\scans\\a.las", percent: 40, pointsProcessed: 600, totalPoints: 1500, status: "converting", message: null }),
  );
  await page.getByText("600 / 1.5K points").waitFor();
  await page.evaluate(() => window.__finish("C:\\scans\\a.copc.laz"));
  await page.getByText("Saved to C:\\scans\\a.copc.laz").waitFor();
  await page.getByText("Cancelled").waitFor();
  await page.getByRole("button", { name: "Convert 0 files" }).waitFor();

  const calls = await page.evaluate(() => window.__calls);
  const named = (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
  assert.deepEqual(named("plugin:event|listen"), [{ event: "conversion-progress", target: { kind: "Any" }, handler: 1 }]);
  assert.deepEqual(named("plugin:dialog|open"), [
    { options: { multiple: true, filters: [{ name: "Point Cloud", extensions: ["laz", "las"] }] } },
  ]);
  assert.deepEqual(named("validate_file"), [{ path: "C:\\scans\\a.las" }, { path: "/data/c.LAZ" }]);
  assert.deepEqual(named("validate_epsg"), [{ code: 2230 }]);
  const crs = { sourceEpsg: 2230, targetEpsg: null, verticalEpsg: null };
  assert.deepEqual(named("convert_file"), [
    { inputPath: "C:\\scans\\a.las", outputPath: null, crs },
    { inputPath: "/data/c.LAZ", outputPath: null, crs },
  ]);
  assert.deepEqual(errors, []);
  console.log("1 passed, 0 failed");
} finally {
  await browser.close();
  server.close();
}
