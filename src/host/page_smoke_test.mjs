// The built page in headless Chromium, with a stand-in for the host's bridge
// injected before the page's scripts: it must render, call the commands with
// the documented arguments and follow their answers and events.
// Usage: node page_smoke_test.mjs DIST_DIR
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import zlib from "node:zlib";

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

const STATE_TIMEOUT = 60_000;

// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced) as RGB.
function decodePng(png) {
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, "8-bit samples");
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels && body[12] === 0, "RGB or RGBA, not interlaced");
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + x] = (v + predicted) & 0xff;
    }
  }
  return { width, height, rgb: (x, y) => [0, 1, 2].map((i) => out[y * stride + x * channels + i]) };
}

// WCAG contrast ratio of two sRGB colours.
function contrast(p, q) {
  const lum = ([r, g, b]) =>
    [r, g, b]
      .map((v) => v / 255)
      .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const [hi, lo] = [lum(p), lum(q)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

function bridge() {
  const callbacks = {};
  let next = 0;
  window.__calls = [];
  window.__finish = [];
  window.__dialogAnswer = ["C:\\scans\\a.las", "C:\\scans\\b.txt", "/data/c.LAZ"];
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
          return window.__dialogAnswer;
        case "validate_file": {
          // The first file names EPSG 2230; the others carry no CRS.
          const own = args.path === "C:\\scans\\a.las";
          return { valid: true, isCopc: false, hasCrs: own, epsgCode: own ? 2230 : null, pointCount: 1500, pointFormat: 3, fileSize: 2048, message: null, crsUsable: own };
        }
        case "validate_epsg":
          return { valid: true, code: args.code, name: "NAD83 / California zone 6 (ftUS)" };
        case "convert_file":
          // As the back end does: the final event, then the answer.
          if (args.inputPath.endsWith(".LAZ")) {
            window.__emit({ file: args.inputPath, percent: 0, pointsProcessed: 0, totalPoints: 0, status: "cancelled", message: "Conversion cancelled" });
            throw "Conversion cancelled";
          }
          return new Promise((resolve) => window.__finish.push(resolve));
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
  page.setDefaultTimeout(STATE_TIMEOUT);
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.addInitScript(bridge);
  await page.goto(`http://127.0.0.1:${server.address().port}/`);

  assert.equal(await page.title(), "Tervanolix Desktop");
  assert.equal(await page.getAttribute("html", "class"), "dark");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "oklch(0.141 0.005 285.823)");
  await page.getByText("Drag & drop LAZ/LAS files").click();
  await page.getByRole("button", { name: "Convert 2 files" }).waitFor();
  await page.getByRole("status").getByText("Skipped b.txt: not a .las or .laz file.", { exact: true }).waitFor();
  await page.getByText("2.0 KB").nth(1).waitFor();
  assert.equal(await page.getByText("2.0 KB").count(), 2);
  await page.getByText("CRS Settings").click();
  await page.waitForFunction(() => document.querySelector("input")?.value === "2230");
  await page.getByText("auto-detected").waitFor();
  await page.getByText("NAD83 / California zone 6 (ftUS)").waitFor();

  await page.getByRole("button", { name: "Convert 2 files" }).click();
  await page.getByRole("button", { name: "Converting..." }).waitFor();
  await page.evaluate(() =>
    window.__emit({ file: "C:\\scans\\a.las", percent: 40, pointsProcessed: 600, totalPoints: 1500, status: "converting", message: null }),
  );
  await page.getByText("600 / 1.5K points").waitFor();
  await page.evaluate(() => window.__finish.shift()("C:\\scans\\a.copc.laz"));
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
  // The code filled in from a.las labels only the file without a CRS.
  assert.deepEqual(named("convert_file"), [
    { inputPath: "C:\\scans\\a.las", outputPath: null, crs: null },
    { inputPath: "/data/c.LAZ", outputPath: null, crs: { sourceEpsg: 2230, targetEpsg: null, verticalEpsg: null } },
  ]);

  // At 800 x 600 with the CRS card open, the list shows about two cards: each
  // card whose conversion starts is brought into the list's visible part.
  await page.getByRole("button", { name: "Clear" }).click();
  const many = Array.from({ length: 7 }, (_, i) => `/data/run/f${i}.las`);
  await page.evaluate((paths) => (window.__dialogAnswer = paths), many);
  await page.getByText("Drag & drop LAZ/LAS files").click();
  const convert = page.getByRole("button", { name: "Convert 7 files" });
  await convert.waitFor();
  const list = page.locator("div.overflow-y-auto");
  const listBox = await list.boundingBox();
  assert.ok((await list.evaluate((e) => e.scrollHeight - e.clientHeight)) > 200, "the list overflows");

  // The keyboard focus ring of the yellow button stands out from the button
  // and from the page around it (at least 3:1 against both, on screen).
  const box = await convert.boundingBox();
  const clip = { x: box.x - 8, y: box.y - 8, width: box.width + 16, height: box.height + 16 };
  const before = decodePng(await page.screenshot({ clip }));
  for (let i = 0; i < 40 && !(await convert.evaluate((b) => b === document.activeElement)); i++) {
    await page.keyboard.press("Tab");
  }
  assert.ok(await convert.evaluate((b) => b.matches(":focus-visible")), "Convert takes keyboard focus");
  await page.waitForFunction(() => getComputedStyle(document.activeElement).boxShadow !== "none");
  const focused = decodePng(await page.screenshot({ clip }));
  const [w, h] = [focused.width, focused.height];
  const mid = h >> 1;
  const button = before.rgb(w >> 1, 8 + 2);
  // The ring is drawn 2 to 4 px outside the button's edge (8 px into the clip),
  // with the page showing between it and the button.
  for (const [ringAt, gapAt] of [
    [[5, mid], [7, mid]],
    [[w - 6, mid], [w - 8, mid]],
    [[w >> 1, 5], [w >> 1, 7]],
  ]) {
    const ring = focused.rgb(...ringAt);
    const around = before.rgb(...ringAt);
    const gap = focused.rgb(...gapAt);
    assert.ok(contrast(ring, around) >= 3, `ring ${ring} against the page ${around}: ${contrast(ring, around)}`);
    assert.ok(contrast(gap, ring) >= 3, `gap ${gap} against the ring ${ring}: ${contrast(gap, ring)}`);
    assert.ok(contrast(gap, button) >= 3, `gap ${gap} against the button ${button}: ${contrast(gap, button)}`);
  }
  fs.writeFileSync(path.join(process.env.TVX_SHOT_DIR ?? "/tmp", "focus_ring.png"), await page.screenshot({ clip }));

  await convert.click();
  for (const p of many) {
    const card = page.locator("div.rounded-lg.border.bg-card", { hasText: path.basename(p) });
    await card.getByTitle("Cancel").waitFor();
    await page.waitForFunction(
      ([name, top, bottom]) => {
        const el = [...document.querySelectorAll("div.rounded-lg.border.bg-card")].find((c) =>
          c.textContent.includes(name),
        );
        const r = el.getBoundingClientRect();
        return r.top >= top - 0.5 && r.bottom <= bottom + 0.5;
      },
      [path.basename(p), listBox.y, listBox.y + listBox.height],
    );
    await page.evaluate((out) => window.__finish.shift()(out), p.replace(/\.las$/, ".copc.laz"));
  }
  await page.getByRole("button", { name: "Convert 0 files" }).waitFor();

  assert.deepEqual(errors, []);
  console.log("1 passed, 0 failed");
} finally {
  await browser.close();
  server.close();
}
