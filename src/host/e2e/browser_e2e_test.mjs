// The converter page in headless Chromium against `tervanolix --browser` and
// the real back end, on copies of fixture files.
// Usage: node browser_e2e_test.mjs TERVANOLIX FIXTURES_DIR OUT_DIR
//
// Every state the page reaches through the back end is waited for, never read
// once: a sanitizer build on a two-core machine answers many times slower than
// a developer's. Waits are long, and they end as soon as the state is there.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const { chromium } = await import(path.join(process.env.NODE_PATH, "playwright-core/index.mjs"));
const [program, fixtures, outDir] = process.argv.slice(2);

// Inputs are copied: conversions write their output beside the input.
const work = fs.mkdtempSync(path.join(os.tmpdir(), "tvx-e2e-"));
function copy(rel, name = path.basename(rel)) {
  const to = path.join(work, name);
  fs.copyFileSync(path.join(fixtures, rel), to);
  fs.chmodSync(to, 0o644);
  return to;
}
const utm16 = copy("crs/test_utm16.las"); // EPSG 26916
const noCrs = copy("crs/100-points.las"); // no CRS records: a warning
const copc = copy("copc/simple.copc.laz");
const notLas = path.join(work, "notes.LAS");
fs.writeFileSync(notLas, "this is not a point cloud\n");
const textFile = path.join(work, "readme.txt");
fs.writeFileSync(textFile, "x");

// A file large enough that its conversion is still running when it is cancelled:
// the header and CRS records of test_utm16.las with 3,000,000 format-1 points.
function writeLargeLas(to, count) {
  const src = fs.readFileSync(path.join(fixtures, "crs/test_utm16.las"));
  const offset = src.readUInt32LE(96);
  const length = src.readUInt16LE(105);
  const head = Buffer.from(src.subarray(0, offset));
  head.writeUInt32LE(count, 107);
  head.writeUInt32LE(count, 111);
  for (let i = 1; i < 5; i++) head.writeUInt32LE(0, 111 + 4 * i);
  const [sx, sy, sz] = [head.readDoubleLE(131), head.readDoubleLE(139), head.readDoubleLE(147)];
  const [ox, oy, oz] = [head.readDoubleLE(155), head.readDoubleLE(163), head.readDoubleLE(171)];
  [ox + 100000 * sx, ox, oy + 100000 * sy, oy, oz + 10000 * sz, oz].forEach((v, i) =>
    head.writeDoubleLE(v, 179 + 8 * i),
  );
  const body = Buffer.alloc(length * count);
  let seed = 12345;
  const next = (m) => ((seed = (seed * 1103515245 + 12345) >>> 0) % m);
  for (let i = 0; i < count; i++) {
    const at = i * length;
    body.writeInt32LE(next(100001), at);
    body.writeInt32LE(next(100001), at + 4);
    body.writeInt32LE(next(10001), at + 8);
    body.writeUInt8(0x11, at + 14);
  }
  fs.writeFileSync(to, Buffer.concat([head, body]));
}
const large = path.join(work, "large.las");
writeLargeLas(large, 3_000_000);

// Upper bounds on waits; a wait ends as soon as its state is reached.
const STATE_TIMEOUT = 120_000;
const CONVERSION_TIMEOUT = 400_000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Retries an assertion until it holds; on timeout throws its last failure.
async function eventually(assertion, timeout = STATE_TIMEOUT) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await assertion();
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    await sleep(100);
  }
}

// ---- the program
function printedAddress(child) {
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]{64}/);
      if (m) resolve(m[0]);
    });
    child.once("exit", (code) => reject(new Error(`tervanolix exited with ${code}: ${out}`)));
    setTimeout(() => reject(new Error("no address printed")), 60_000);
  });
}
const server = spawn(program, ["--browser"], { stdio: ["ignore", "pipe", "inherit"] });
const url = await printedAddress(server);

// Before the page's scripts: answer the dialog at the bridge and keep a log of
// the calls the page sends.
function instrument() {
  window.__dialogs = [];
  window.__dialogAnswer = null;
  window.__VESKO_DIALOG__ = (command, args) => {
    window.__dialogs.push({ command, args });
    return window.__dialogAnswer;
  };
  window.__calls = [];
  window.__events = [];
  const Source = window.EventSource;
  window.EventSource = function (address) {
    const source = new Source(address);
    source.addEventListener("vesko-event", (m) => window.__events.push(JSON.parse(m.data)));
    return source;
  };
  document.addEventListener("input", () => (window.__lastInput = performance.now()), true);
  // Every button label the page has shown, so that a state that lasts less
  // than a poll (a run over two small files) can still be checked.
  window.__labels = new Set();
  new MutationObserver(() => {
    for (const b of document.querySelectorAll("button")) window.__labels.add(b.textContent);
  }).observe(document, { subtree: true, childList: true, characterData: true });
  const original = window.fetch.bind(window);
  // Each call is logged when sent; `answer` is set once its answer has been read.
  window.fetch = (input, init) => {
    const sent = original(input, init);
    if (String(input).endsWith("/__vesko/ipc")) {
      const call = { ...JSON.parse(init.body), at: performance.now() };
      window.__calls.push(call);
      sent
        .then((r) => r.clone().json())
        .then((a) => (call.answer = a), () => (call.answer = { ok: false, value: "unreadable" }));
    }
    return sent;
  };
}

const browser = await chromium.launch({
  executablePath: process.env.TVX_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
const errors = [];
let passed = 0;
const results = [];
async function check(name, body) {
  try {
    await body();
    passed++;
    results.push(`ok   ${name}`);
  } catch (e) {
    results.push(`FAIL ${name}\n     ${e.stack ?? e}`);
  }
}

try {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  page.setDefaultTimeout(STATE_TIMEOUT);
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(instrument);
  await page.goto(url);

  const calls = (cmd) =>
    page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const answerDialog = (value) => page.evaluate((v) => (window.__dialogAnswer = v), value);
  const card = (name) => page.locator("div.rounded-lg.border.bg-card", { hasText: name }).last();
  const convertButton = page.getByRole("button", { name: /^(Convert|Converting)/ });
  const clearButton = page.getByRole("button", { name: "Clear" });
  const field = (placeholder) => page.getByPlaceholder(placeholder);
  // Waits until the page's call log holds a call that matches, with its answer,
  // and until the page has rendered what followed from that answer.
  const answered = async (cmd, matches = () => true) => {
    const call = await eventually(async () => {
      const found = (await page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd)).filter(
        (x) => x.answer && matches(x.args),
      );
      assert.ok(found.length > 0, `no answered ${cmd}`);
      return found.at(-1);
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    return call;
  };
  // Page time: resolves after every page timer due within `ms` has run.
  const pageTimersPast = (ms) => page.evaluate((t) => new Promise((r) => setTimeout(r, t)), ms);

  await check("the page starts empty and subscribes to progress", async () => {
    assert.equal(await page.title(), "Tervanolix Desktop");
    await page.getByText("Drag & drop LAZ/LAS files").waitFor();
    assert.equal(await convertButton.count(), 0);
    await page.waitForFunction(() =>
      window.__calls.some((c) => c.cmd === "plugin:event|listen"),
    );
    assert.deepEqual(await calls("plugin:event|listen"), [
      { event: "conversion-progress", target: { kind: "Any" }, handler: 1 },
    ]);
  });

  await check("a dismissed dialog adds nothing", async () => {
    await answerDialog(null);
    await page.getByText("Drag & drop LAZ/LAS files").click();
    await page.waitForFunction(() => window.__dialogs.length === 1);
    await answered("plugin:dialog|open");
    const [asked] = await page.evaluate(() => window.__dialogs);
    assert.deepEqual(asked, {
      command: "open",
      args: { options: { multiple: true, filters: [{ name: "Point Cloud", extensions: ["laz", "las"] }] } },
    });
    assert.deepEqual(await calls("validate_file"), []);
    await page.getByText("Drag & drop LAZ/LAS files").waitFor();
  });

  await check("files from the dialog are validated into their states", async () => {
    await answerDialog([utm16, noCrs, copc, notLas, textFile, utm16]);
    await page.getByText("Drag & drop LAZ/LAS files").click();
    await page.getByRole("button", { name: "Convert 2 files" }).waitFor();
    await card("simple.copc.laz").getByText("Already a COPC file").waitFor();
    await card("100-points.las")
      .getByText("Warning: No CRS information found. Output may not display correctly.")
      .waitFor();
    await card("notes.LAS").getByText(/^Invalid file: /).waitFor();
    assert.deepEqual(await calls("validate_file"), [
      { path: utm16 },
      { path: noCrs },
      { path: copc },
      { path: notLas },
    ]);
    assert.equal(await card("readme.txt").count(), 0);
    assert.equal(await page.getByText("test_utm16.las", { exact: true }).count(), 1);
    await page
      .getByRole("status")
      .getByText("Skipped readme.txt: not a .las or .laz file. Skipped test_utm16.las: already listed.", { exact: true })
      .waitFor();
    // Sizes as formatBytes writes them (3,627 bytes, 793 bytes).
    await card("100-points.las").getByText("3.5 KB").waitFor();
    await card("test_utm16.las").getByText("793 B").waitFor();
  });

  await check("the first file's code fills Override CRS, marked auto-detected", async () => {
    await page.getByText("CRS Settings").click();
    await eventually(async () => assert.equal(await field("e.g. 2230").inputValue(), "26916"));
    await page.getByText("auto-detected").waitFor();
    await page.getByText("NAD83 / UTM zone 16N").waitFor();
    assert.deepEqual(await calls("validate_epsg"), [{ code: 26916 }]);
  });

  await check("EPSG checks wait 300 ms after the last keystroke", async () => {
    const target = field("Leave empty to skip");
    await target.click();
    const before = (await calls("validate_epsg")).length;
    await page.keyboard.type("EPSG:2230", { delay: 40 });
    await eventually(async () => assert.equal(await target.inputValue(), "2230"));
    await page.getByText("NAD83 / California zone 6 (ftUS)").waitFor();
    const log = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "validate_epsg"));
    const fresh = log.slice(before);
    assert.deepEqual(fresh.map((c) => c.args), [{ code: 2230 }]);
    const wait = fresh[0].at - (await page.evaluate(() => window.__lastInput));
    assert.ok(wait >= 295, `sent ${wait} ms after the last keystroke`);
    await page.getByRole("button", { name: "Convert & Reproject 2 files" }).waitFor();
    await page.getByText("Reprojection enabled — coordinates will be transformed from EPSG:26916 to EPSG:2230.").waitFor();
  });

  await check("invalid codes mark the field and block Convert", async () => {
    const vertical = field("e.g. 5703");
    const before = (await calls("validate_epsg")).length;
    await vertical.fill("0");
    await page.getByText("Unknown EPSG code").waitFor();
    await eventually(async () =>
      assert.ok(await page.getByRole("button", { name: "Convert & Reproject 2 files" }).isDisabled()),
    );
    // Any check the edit had scheduled would have been sent by now.
    await pageTimersPast(400);
    assert.equal((await calls("validate_epsg")).length, before, "0 is refused without a call");
    await vertical.fill("70000");
    const check = await answered("validate_epsg", (a) => a.code === 70000);
    assert.equal(check.answer.ok, false, "70000 does not fit the command's argument");
    await page.getByText("Unknown EPSG code").waitFor();
    await eventually(async () => assert.ok(await convertButton.isDisabled()));
    await vertical.fill("");
    await page.waitForFunction(() => !document.body.innerText.includes("Unknown EPSG code"));
    await eventually(async () => assert.ok(await convertButton.isEnabled()));
  });

  await check("a valid target without a source blocks Convert", async () => {
    await field("e.g. 2230").fill("");
    await page.getByText("EPSG:? to EPSG:2230").waitFor();
    await page.getByRole("button", { name: "Convert & Reproject 2 files" }).waitFor();
    await eventually(async () => assert.ok(await convertButton.isDisabled()));
    assert.equal(await page.getByText("auto-detected").count(), 0);
    await field("e.g. 2230").fill("26916");
    await field("Leave empty to skip").fill("");
    await page.getByRole("button", { name: "Convert 2 files" }).waitFor();
    await page.waitForFunction(() =>
      [...document.querySelectorAll("button")].some((b) => b.textContent === "Convert 2 files" && !b.disabled),
    );
    // The edit took the mark away; a later file does not bring it back.
    assert.equal(await page.getByText("auto-detected").count(), 0);
  });

  await check("a run converts both pending files with Saved to results", async () => {
    await page.getByText("CRS Settings").click();
    await page.getByText("Override: 26916").waitFor();
    await convertButton.click();
    const cards = [card("test_utm16.las"), card("100-points.las")];
    for (const [c, input] of [[cards[0], utm16], [cards[1], noCrs]]) {
      const out = input.replace(/\.las$/, ".copc.laz");
      await c.getByText(`Saved to ${out}`).waitFor({ timeout: CONVERSION_TIMEOUT });
      assert.ok(fs.statSync(out).size > 0, `${out} written`);
    }
    await page.getByRole("button", { name: "Convert 0 files" }).waitFor();
    await eventually(async () => assert.ok(await convertButton.isDisabled()));
    assert.ok(await page.evaluate(() => window.__labels.has("Converting...")), "the run showed Converting...");
    // Each file's progress reached the page, ending in its "done" event (the
    // events travel apart from the command's answer and may come after it).
    for (const input of [utm16, noCrs]) {
      await eventually(async () => {
        const events = await page.evaluate(() => window.__events);
        const mine = events.filter((e) => e.event === "conversion-progress" && e.payload.file === input);
        assert.ok(mine.length >= 2, `${mine.length} events for ${input}`);
        assert.deepEqual(mine.at(-1).payload, {
          file: input,
          percent: 100,
          pointsProcessed: mine.at(-1).payload.pointsProcessed,
          totalPoints: mine.at(-1).payload.totalPoints,
          status: "done",
          message: `Saved to ${input.replace(/\.las$/, ".copc.laz")}`,
        });
      });
    }
    const crs = { sourceEpsg: 26916, targetEpsg: null, verticalEpsg: null };
    assert.deepEqual(await calls("convert_file"), [
      { inputPath: utm16, outputPath: null, crs },
      { inputPath: noCrs, outputPath: null, crs },
    ]);
    // Error entries stay as they were.
    await card("simple.copc.laz").getByText("Already a COPC file").waitFor();
  });

  await check("Remove takes one finished entry away, Clear the rest", async () => {
    await card("test_utm16.las").getByTitle("Remove").click();
    await eventually(async () => assert.equal(await card("test_utm16.las").count(), 0));
    await eventually(async () => assert.equal(await page.getByTitle("Remove").count(), 3));
    await clearButton.click();
    await page.getByText("Drag & drop LAZ/LAS files").waitFor();
    assert.equal(await convertButton.count(), 0);
  });

  await check("the file button's own dialog takes several paths; the page names what it skipped", async () => {
    // The browser front end's dialog, not the test's stand-in.
    await page.evaluate(() => {
      window.__standIn = window.__VESKO_DIALOG__;
      window.__VESKO_DIALOG__ = null;
    });
    try {
      const zone = page.getByText("Drag & drop LAZ/LAS files");
      const dialog = page.getByRole("dialog", { name: "Open files" });
      const paths = dialog.getByLabel("Paths of the files to open, one per line:");
      const validated = (await calls("validate_file")).length;
      const dialogAnswers = () =>
        page.evaluate(() =>
          window.__calls.filter((c) => c.cmd === "plugin:dialog|open" && c.answer).map((c) => c.answer),
        );
      // Escape and Cancel answer null, whatever was typed, and add nothing.
      const cancel = dialog.getByRole("button", { name: "Cancel" });
      for (const dismiss of [() => page.keyboard.press("Escape"), () => cancel.click()]) {
        const before = (await dialogAnswers()).length;
        await zone.click();
        await paths.fill(utm16);
        await dismiss();
        await dialog.waitFor({ state: "detached" });
        await eventually(async () =>
          assert.deepEqual((await dialogAnswers()).slice(before), [{ ok: true, value: null }]),
        );
      }
      await zone.waitFor();
      assert.equal((await calls("validate_file")).length, validated);

      // Pasted as a file manager copies them: blank lines, spaces, quotes. Ctrl+Enter opens.
      await zone.click();
      await paths.fill([utm16, "", `  "${noCrs}"  `, work, textFile, utm16].join("\n"));
      await paths.press("Control+Enter");
      await dialog.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Convert 2 files" }).waitFor();
      assert.deepEqual((await calls("validate_file")).slice(validated), [{ path: utm16 }, { path: noCrs }]);
      const skipped = page.getByRole("status").filter({ hasText: /^Skipped / });
      assert.equal(
        await skipped.textContent(),
        `Skipped ${path.basename(work)} and readme.txt: not .las or .laz files. Skipped test_utm16.las: already listed.`,
      );

      // The next batch says what it left out in place of the last one.
      await page.getByText("Drop more files or click to browse").click();
      await paths.fill(`${noCrs}\n`);
      await dialog.getByRole("button", { name: "Open" }).click();
      await skipped.getByText("Skipped 100-points.las: already listed.", { exact: true }).waitFor();
      await clearButton.click();
      await zone.waitFor();
      assert.equal(await skipped.count(), 0);
    } finally {
      await page.evaluate(() => (window.__VESKO_DIALOG__ = window.__standIn));
    }
  });

  await check("a conversion cancelled while it runs", async () => {
    await answerDialog(large);
    await page.getByText("Drag & drop LAZ/LAS files").click();
    const entry = card("large.las");
    await page.getByRole("button", { name: "Convert 1 file" }).waitFor();
    await convertButton.click();
    await page.getByRole("button", { name: "Converting..." }).waitFor();
    await eventually(async () => assert.ok(await clearButton.isDisabled()));
    await entry.getByTitle("Cancel").waitFor();
    assert.equal(await entry.getByTitle("Remove").count(), 0);
    // Progress events from the back end reach the card.
    await page.waitForFunction(
      () => /\b([1-9]\d?)%/.test(document.body.innerText) || /points/.test(document.body.innerText),
      null,
      { timeout: CONVERSION_TIMEOUT },
    );
    await entry.getByTitle("Cancel").click();
    await entry.getByText("Cancelled").waitFor({ timeout: CONVERSION_TIMEOUT });
    await page.getByRole("button", { name: "Convert 0 files" }).waitFor();
    await eventually(async () => assert.ok(await clearButton.isEnabled()));
    assert.deepEqual(await calls("cancel_conversion"), [{ inputPath: large }]);
    await page.screenshot({ path: path.join(outDir, "browser_page.png") });
  });

  await check("an auto-filled code labels only files without a CRS; a failure is no cancellation by its text", async () => {
    // The page anew: the field is filled from a file once per page.
    await page.reload();
    const fresh = page;
    {
      const dir = path.join(work, "run2");
      fs.mkdirSync(path.join(dir, "cancelled"), { recursive: true });
      const inDir = (rel, name) => {
        const to = path.join(dir, name);
        fs.copyFileSync(path.join(fixtures, rel), to);
        fs.chmodSync(to, 0o644);
        return to;
      };
      const utm10 = inDir("laz-pointwise/point-time.las", "point-time.las"); // EPSG 26910
      const utm16b = inDir("crs/test_utm16.las", "test_utm16.las"); // EPSG 26916
      // A CRS of its own without a code: a WKT that names none (and GeoTIFF
      // keys of a user-defined system).
      const wktOnly = inDir("crs/file_with_both_wkt_and_geotiff_vlrs.las", "nebraska.las");
      const bare = inDir("crs/100-points.las", "100-points.las"); // no CRS
      const gone = inDir("crs/100-points.las", path.join("cancelled", "gone.las"));
      await fresh.evaluate((v) => (window.__dialogAnswer = v), [utm10, utm16b, wktOnly, bare, gone]);
      await fresh.getByText("Drag & drop LAZ/LAS files").click();
      await fresh.getByRole("button", { name: "Convert 5 files" }).waitFor();
      await fresh.getByText("CRS Settings").click();
      await eventually(async () => assert.equal(await fresh.getByPlaceholder("e.g. 2230").inputValue(), "26910"));
      await fresh.getByText("auto-detected").waitFor();
      await fresh.getByText("NAD83 / UTM zone 10N").waitFor();

      // The input disappears after its validation: convert_file fails with a
      // text that holds the word "cancelled" (in its path) and no cancellation.
      fs.rmSync(gone);
      await fresh.getByRole("button", { name: "Convert 5 files" }).click();
      const at = (name) => fresh.locator("div.rounded-lg.border.bg-card", { hasText: name }).last();
      for (const input of [utm10, utm16b, wktOnly, bare]) {
        await at(path.basename(input))
          .getByText(`Saved to ${input.replace(/\.las$/, ".copc.laz")}`)
          .waitFor({ timeout: CONVERSION_TIMEOUT });
      }
      await at("gone.las").getByText(`File not found: ${gone}`).waitFor({ timeout: CONVERSION_TIMEOUT });
      await fresh.getByRole("button", { name: "Convert 0 files" }).waitFor();
      assert.equal(await at("gone.las").getByText("Cancelled", { exact: true }).count(), 0);
      await at("gone.las").getByLabel("error", { exact: true }).waitFor();
      assert.equal(await at("gone.las").getByLabel("cancelled", { exact: true }).count(), 0);

      const sent = await fresh.evaluate(() =>
        window.__calls.filter((c) => c.cmd === "convert_file").map((c) => [c.args.inputPath, c.args.crs]),
      );
      const filled = { sourceEpsg: 26910, targetEpsg: null, verticalEpsg: null };
      assert.deepEqual(sent, [
        [utm10, null],
        [utm16b, null],
        [wktOnly, null],
        [bare, filled],
        [gone, filled],
      ]);
      // What the written files declare: the WKT-only file keeps its own CRS.
      const declared = await fresh.evaluate(
        (outs) => Promise.all(outs.map((o) => window.__VESKO_INTERNALS__.invoke("validate_file", { path: o }))),
        [utm10, utm16b, wktOnly, bare].map((p) => p.replace(/\.las$/, ".copc.laz")),
      );
      assert.deepEqual(
        declared.map((v) => [v.isCopc, v.hasCrs, v.epsgCode]),
        [
          [true, true, 26910],
          [true, true, 26916],
          [true, true, null],
          [true, true, 26910],
        ],
      );
    }
  });

  await check("the bridge hands events to listening callbacks only", async () => {
    const got = await page.evaluate(async () => {
      const api = window.__VESKO_INTERNALS__;
      const seen = [];
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const until = async (done) => {
        for (const end = Date.now() + 120_000; !done() && Date.now() < end; ) await sleep(20);
      };
      const a = api.transformCallback((e) => seen.push(["a", e.event, e.payload]));
      const b = api.transformCallback((e) => seen.push(["b", e.event, e.payload]), true);
      // The witness listens throughout: events reach the page in the order they
      // were sent, so once it has the last one, the others have been handed out.
      const witnessed = [];
      const w = api.transformCallback((e) => witnessed.push(e.payload));
      for (const handler of [a, b, w]) {
        await api.invoke("plugin:event|listen", { event: "probe", target: { kind: "Any" }, handler });
      }
      await api.invoke("plugin:event|emit", { event: "probe", payload: 1 });
      await until(() => witnessed.includes(1));
      api.unregisterCallback(a);
      await api.invoke("plugin:event|emit", { event: "probe", payload: 2 });
      await api.invoke("plugin:event|emit", { event: "other", payload: 3 });
      await api.invoke("plugin:event|emit", { event: "probe", payload: 4 });
      await until(() => witnessed.includes(4));
      return [seen, witnessed];
    });
    // b was registered for one call only; a was unregistered after it.
    assert.deepEqual(got, [
      [
        ["a", "probe", 1],
        ["b", "probe", 1],
      ],
      [1, 2, 4],
    ]);
  });

  await check("without a display, tervanolix serves the page to a browser", async () => {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const plain = spawn(program, [], { env, stdio: ["ignore", "pipe", "inherit"] });
    try {
      const other = await printedAddress(plain);
      assert.notEqual(other, url, "each launch has its own port and secret");
      const res = await fetch(other);
      assert.equal(res.status, 200);
      assert.match(await res.text(), /__VESKO_INTERNALS__/);
    } finally {
      plain.kill("SIGTERM");
    }
  });

  await check("Ctrl-C to the server mid-conversion leaves no partial file; its page says it stopped", async () => {
    const dir = path.join(work, "stopped");
    fs.mkdirSync(dir);
    const input = path.join(dir, "big.las");
    fs.copyFileSync(large, input);
    const older = path.join(dir, "big.copc.laz");
    fs.copyFileSync(path.join(fixtures, "copc/simple.copc.laz"), older);
    const olderBytes = fs.readFileSync(older);
    const own = spawn(program, ["--browser"], { stdio: ["ignore", "pipe", "inherit"] });
    const ended = new Promise((r) => own.once("exit", (code, signal) => r({ code, signal })));
    const other = await browser.newPage({ viewport: { width: 800, height: 600 } });
    try {
      other.setDefaultTimeout(STATE_TIMEOUT);
      other.on("pageerror", (e) => errors.push(e.message));
      await other.addInitScript(instrument);
      await other.goto(await printedAddress(own));
      await other.evaluate((v) => (window.__dialogAnswer = v), input);
      await other.getByText("Drag & drop LAZ/LAS files").click();
      await other.getByRole("button", { name: "Convert 1 file" }).click();
      // The write step under way: its temporary file is beside the output.
      await other.waitForFunction(
        () => window.__events.some((e) => e.payload.message === "Writing COPC..." && e.payload.pointsProcessed > 0),
        null,
        { timeout: CONVERSION_TIMEOUT },
      );
      assert.ok(fs.readdirSync(dir).some((n) => n.startsWith(".big.copc.laz.tvx-partial-")));
      own.kill("SIGINT");
      assert.deepEqual(await ended, { code: null, signal: "SIGINT" });
      assert.deepEqual(fs.readdirSync(dir).sort(), ["big.copc.laz", "big.las"]);
      assert.ok(fs.readFileSync(older).equals(olderBytes), "the older output is untouched");
      const stopped = "The Tervanolix server has stopped; start it again and reload this page.";
      const entry = other.locator("div.rounded-lg.border.bg-card", { hasText: "big.las" }).last();
      await entry.getByText(stopped).waitFor();
      await other.getByRole("status").getByText(stopped).waitFor();
      assert.equal(await other.getByText("Failed to fetch").count(), 0);
    } finally {
      own.kill("SIGKILL");
      await other.close();
    }
  });

  await check("the page raised no script errors", async () => {
    assert.deepEqual(errors, []);
  });
} finally {
  await browser.close();
  server.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(results.join("\n"));
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
