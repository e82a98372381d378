import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { errorText, SERVER_STOPPED, type VeskoEvent } from "./bridge";
import {
  type Backend,
  type ConversionProgress,
  ConverterStore,
  convertDisabled,
  convertLabel,
  crsArgument,
  DROP_WITHOUT_PATHS,
  type FileValidation,
  fileName,
  initialState,
  type PanelState,
} from "./converter";

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A back end whose every call waits until the test answers it.
class FakeBackend implements Backend {
  calls: Array<{ cmd: string; args: Record<string, unknown>; answer: Deferred<unknown> }> = [];
  progress: ((e: VeskoEvent<ConversionProgress>) => void) | null = null;
  listenAnswer = deferred<() => void>();
  unlistened = 0;
  picked: string | string[] | null = null;

  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    const answer = deferred<unknown>();
    this.calls.push({ cmd, args, answer });
    return answer.promise as Promise<T>;
  }
  listen<T>(_event: string, handler: (e: VeskoEvent<T>) => void): Promise<() => void> {
    this.progress = handler as unknown as (e: VeskoEvent<ConversionProgress>) => void;
    return this.listenAnswer.promise;
  }
  pickFiles() {
    return Promise.resolve(this.picked);
  }
  open(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  emit(p: Partial<ConversionProgress> & { file: string; status: string }) {
    this.progress?.({
      event: "conversion-progress",
      id: 1,
      payload: { percent: 0, pointsProcessed: 0, totalPoints: 0, message: null, ...p },
    });
  }
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

function validation(over: Partial<FileValidation> = {}): FileValidation {
  return {
    valid: true,
    isCopc: false,
    hasCrs: true,
    epsgCode: null,
    pointCount: 1000,
    pointFormat: 3,
    fileSize: 2048,
    message: null,
    crsUsable: true,
    ...over,
  };
}

let backend: FakeBackend;
let store: ConverterStore;
let ids = 0;
beforeEach(() => {
  backend = new FakeBackend();
  ids = 0;
  store = new ConverterStore(backend, () => `id-${++ids}`);
});

const byPath = (path: string) => store.getState().entries.find((e) => e.path === path)!;

// Adds files and answers each validation in turn.
async function addValidated(paths: string[], answers: FileValidation[]) {
  const done = store.addFiles(paths);
  for (const a of answers) {
    await flush();
    backend.open("validate_file").at(-1)!.answer.resolve(a);
  }
  await done;
}

describe("adding files", () => {
  it("keeps new LAS/LAZ paths only and names them after the last separator", async () => {
    void store.addFiles(["C:\\data\\x.las", "/home/u/y.LAZ", "/d/A.LAS", "/d/b.laz", "/d/c.txt", "plain.las"]);
    expect(store.getState().entries.map((e) => [e.name, e.status])).toEqual([
      ["x.las", "validating"],
      ["y.LAZ", "validating"],
      ["A.LAS", "validating"],
      ["b.laz", "validating"],
      ["plain.las", "validating"],
    ]);
    expect(fileName("noslash")).toBe("noslash");

    const listed = store.getState().entries;
    await store.addFiles(["/d/b.laz", "/d/c.txt", "C:\\data\\x.las"]);
    expect(store.getState().entries).toBe(listed);
    void store.addFiles(["/e.las", "/e.las"]);
    expect(store.getState().entries.map((e) => e.path).slice(5)).toEqual(["/e.las"]);
    const listener = vi.fn();
    store.subscribe(listener);
    await store.addFiles([]);
    expect(listener).not.toHaveBeenCalled();
    expect(store.getState().entries).toHaveLength(6);
  });

  it("names what each batch leaves out, and why", async () => {
    await addValidated(["/d/listed.las"], [validation()]);
    const cases: Array<[string[], string | null]> = [
      [["/d/readme.txt"], "Skipped readme.txt: not a .las or .laz file."],
      // A folder, whose path may end in a separator, is no point cloud either.
      [["/d/scans", "C:\\data\\", "/d/x.las.bak"], "Skipped scans, C:\\data\\ and x.las.bak: not .las or .laz files."],
      [
        ["/d/listed.las", "/d/notes.txt", "/d/listed.las", "/e/notes.txt"],
        "Skipped listed.las: already listed. Skipped notes.txt and notes.txt: not .las or .laz files.",
      ],
      [["/d/1.txt", "/d/2.txt", "/d/3.txt", "/d/4.txt", "/d/5.txt"], "Skipped 1.txt, 2.txt, 3.txt and 2 more: not .las or .laz files."],
      [["/d/twice.las", "/d/twice.las"], "Skipped twice.las: already listed."],
      // A batch that leaves nothing out takes the line away.
      [["/d/new.laz"], null],
    ];
    for (const [paths, line] of cases) {
      void store.addFiles(paths);
      expect(store.getState().skipped, paths.join(" ")).toBe(line);
    }
    expect(store.getState().entries.map((e) => e.name)).toEqual(["listed.las", "twice.las", "new.laz"]);

    // No paths at all (a drop that brought none) leave the line; Clear takes it away.
    void store.addFiles(["/d/readme.txt"]);
    void store.addFiles([]);
    expect(store.getState().skipped).toBe("Skipped readme.txt: not a .las or .laz file.");
    store.clearEntries();
    expect(store.getState().skipped).toBeNull();
  });

  it("validates one file after another and applies each answer", async () => {
    const done = store.addFiles(["/a.las", "/b.las", "/c.laz", "/d.las"]);
    await flush();
    expect(backend.open("validate_file").map((c) => c.args)).toEqual([{ path: "/a.las" }]);
    backend.calls[0].answer.resolve(validation({ fileSize: 5000, pointCount: 42, message: "Warning: No CRS" }));
    await flush();
    expect(backend.open("validate_file")).toHaveLength(2);
    backend.calls[1].answer.resolve(
      validation({ isCopc: true, pointCount: 7, fileSize: 99, message: "File is already in COPC format" }),
    );
    await flush();
    backend.calls[2].answer.reject("Invalid file: the file signature is not 'LASF': x");
    await flush();
    backend.calls[3].answer.resolve(validation({ valid: false }));
    await done;

    const s = store.getState().entries;
    expect(s[0]).toMatchObject({ status: "pending", size: 5000, totalPoints: 42, message: "Warning: No CRS" });
    expect(s[1]).toMatchObject({ status: "error", size: 99, totalPoints: 7, message: "Already a COPC file" });
    expect(s[2]).toMatchObject({ status: "error", message: "Invalid file: the file signature is not 'LASF': x" });
    expect(s[3]).toMatchObject({ status: "error", message: null });
  });

  it("clearing while files validate empties the list and later answers touch nothing", async () => {
    const done = store.addFiles(["/a.las", "/b.las"]);
    store.clearEntries();
    expect(store.getState().entries).toEqual([]);
    await flush();
    backend.calls[0].answer.resolve(validation({ epsgCode: 2230 }));
    await flush();
    backend.calls[1].answer.resolve(validation());
    await done;
    expect(store.getState().entries).toEqual([]);
    // The code still fills the empty field.
    expect(store.getState().sourceEpsg).toBe("2230");
  });
});

describe("Override CRS auto-fill", () => {
  it("takes the first code once, marks it, and never again", async () => {
    await addValidated(["/a.las", "/b.las"], [validation({ epsgCode: 2230 }), validation({ epsgCode: 5703 })]);
    expect(store.getState()).toMatchObject({ sourceEpsg: "2230", sourceAutoDetected: true, detectedEpsg: 2230 });

    await addValidated(["/c.las"], [validation({ epsgCode: 6580 })]);
    expect(store.getState().sourceEpsg).toBe("2230");

    store.editEpsgField("source", "");
    expect(store.getState().sourceAutoDetected).toBe(false);
    await addValidated(["/d.las"], [validation({ epsgCode: 6580 })]);
    expect(store.getState().sourceEpsg).toBe("");
  });

  it("fills nothing for a file whose code is null or 0", async () => {
    await addValidated(["/a.las", "/b.las"], [validation({ epsgCode: null, hasCrs: false }), validation({ epsgCode: 0 })]);
    expect(store.getState()).toMatchObject({ sourceEpsg: "", sourceAutoDetected: false, detectedEpsg: null });
  });

  it("leaves a code the user typed first", async () => {
    store.editEpsgField("source", "4326");
    await addValidated(["/a.las"], [validation({ epsgCode: 2230 })]);
    expect(store.getState()).toMatchObject({ sourceEpsg: "4326", sourceAutoDetected: false, detectedEpsg: null });
  });
});

describe("EPSG checks", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("strips non-digits, refuses 0 at once and checks other codes after 300 ms", async () => {
    store.editEpsgField("target", "EPSG:2230");
    expect(store.getState().targetEpsg).toBe("2230");
    for (const zero of ["0", "00"]) {
      store.editEpsgField("vertical", zero);
      expect(store.getState().verticalValidation).toEqual({ valid: false, name: null });
    }
    store.editEpsgField("source", "70000");
    await vi.advanceTimersByTimeAsync(299);
    expect(backend.open("validate_epsg").map((c) => c.args.code)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.open("validate_epsg").map((c) => c.args.code)).toEqual([2230, 70000]);
    backend.open("validate_epsg")[1].answer.reject("invalid args `code` for command `validate_epsg`: ...");
    backend.open("validate_epsg")[0].answer.resolve({ valid: true, code: 2230, name: "NAD83 / California zone 6" });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().sourceValidation).toEqual({ valid: false, name: null });
    expect(store.getState().targetValidation).toEqual({ valid: true, name: "NAD83 / California zone 6" });

    store.editEpsgField("target", "");
    expect(store.getState().targetValidation).toBeNull();
  });

  it("sends one check for digits typed within 300 ms and keeps the last answer meanwhile", async () => {
    store.editEpsgField("source", "5");
    await vi.advanceTimersByTimeAsync(300);
    backend.open("validate_epsg")[0].answer.resolve({ valid: false, code: 5, name: null });
    await vi.advanceTimersByTimeAsync(0);
    for (const text of ["57", "570", "5703"]) {
      store.editEpsgField("source", text);
      await vi.advanceTimersByTimeAsync(200);
      expect(store.getState().sourceValidation).toEqual({ valid: false, name: null });
    }
    await vi.advanceTimersByTimeAsync(100);
    expect(backend.open("validate_epsg").map((c) => c.args)).toEqual([{ code: 5 }, { code: 5703 }]);
    backend.open("validate_epsg")[1].answer.resolve({ valid: true, code: 5703, name: "NAVD88 height" });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().sourceValidation).toEqual({ valid: true, name: "NAVD88 height" });
  });

  it("drops an answer for text the field no longer holds", async () => {
    store.editEpsgField("source", "2230");
    await vi.advanceTimersByTimeAsync(300);
    store.editEpsgField("source", "4326");
    backend.open("validate_epsg")[0].answer.resolve({ valid: false, code: 2230, name: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().sourceValidation).toBeNull();
  });
});

describe("Convert button", () => {
  const withEntries = (statuses: string[], over: Partial<PanelState> = {}): PanelState => ({
    ...initialState(),
    entries: statuses.map((status, i) => ({
      id: `${i}`,
      path: `/${i}.las`,
      name: `${i}.las`,
      size: 0,
      status: status as PanelState["entries"][number]["status"],
      percent: 0,
      pointsProcessed: 0,
      totalPoints: 0,
    })),
    ...over,
  });
  const ok = { valid: true, name: "x" };
  const bad = { valid: false, name: null };

  it.each([
    ["no pending file", withEntries(["done", "error"]), "Convert 0 files", true],
    ["one pending file", withEntries(["pending", "done"]), "Convert 1 file", false],
    ["two pending files", withEntries(["pending", "pending"]), "Convert 2 files", false],
    ["a run", withEntries(["pending"], { isConverting: true }), "Converting...", true],
    [
      "reprojection without a source",
      withEntries(["pending"], { targetEpsg: "4326", targetValidation: ok }),
      "Convert & Reproject 1 file",
      true,
    ],
    [
      "reprojection with a source",
      withEntries(["pending", "pending"], { sourceEpsg: "2230", sourceValidation: ok, targetEpsg: "4326", targetValidation: ok }),
      "Convert & Reproject 2 files",
      false,
    ],
    ["an invalid vertical code", withEntries(["pending"], { verticalEpsg: "1", verticalValidation: bad }), "Convert 1 file", true],
    ["an invalid target code", withEntries(["pending"], { targetEpsg: "1", targetValidation: bad }), "Convert 1 file", true],
    ["a field not checked yet", withEntries(["pending"], { sourceEpsg: "2230" }), "Convert 1 file", false],
    ["an invalid mark on an empty field", withEntries(["pending"], { sourceValidation: bad }), "Convert 1 file", false],
  ])("with %s", (_case, state, label, disabled) => {
    expect(convertLabel(state)).toBe(label);
    expect(convertDisabled(state)).toBe(disabled);
  });

  it.each([
    [{ sourceEpsg: "2230" }, { sourceEpsg: 2230, targetEpsg: null, verticalEpsg: null }],
    [{}, null],
    [{ sourceEpsg: "0", verticalEpsg: "00" }, null],
    [{ sourceEpsg: "2230", targetEpsg: "4326", verticalEpsg: "5703" }, { sourceEpsg: 2230, targetEpsg: 4326, verticalEpsg: 5703 }],
  ])("fields %j send crs %j", (fields, crs) => {
    expect(crsArgument({ ...initialState(), ...fields })).toEqual(crs);
  });
});

describe("conversion run", () => {
  async function threePending() {
    await addValidated(["/a.las", "/b.las", "/c.las"], [validation(), validation(), validation()]);
  }

  it("converts the pending files one at a time and goes on after a failure", async () => {
    store.connect();
    await threePending();
    store.editEpsgField("source", "2230");
    const run = store.convertPending();
    expect(store.getState().isConverting).toBe(true);
    store.editEpsgField("source", "4326"); // read at the click: no effect on this run
    await flush();
    const converts = () => backend.open("convert_file");
    expect(converts()).toHaveLength(1);
    expect(converts()[0].args).toEqual({
      inputPath: "/a.las",
      outputPath: null,
      crs: { sourceEpsg: 2230, targetEpsg: null, verticalEpsg: null },
    });
    expect(byPath("/a.las")).toMatchObject({ status: "converting", percent: 0 });
    expect(byPath("/b.las").status).toBe("pending");

    converts()[0].answer.resolve("/a.copc.laz");
    await flush();
    converts()[1].answer.reject("Failed to open input file: broken");
    await flush();
    backend.emit({ file: "/c.las", status: "cancelled", message: "Conversion cancelled" });
    converts()[2].answer.reject("Conversion cancelled");
    await run;

    expect(byPath("/a.las")).toMatchObject({
      status: "done",
      percent: 100,
      outputPath: "/a.copc.laz",
      message: "Saved to /a.copc.laz",
    });
    expect(byPath("/b.las")).toMatchObject({ status: "error", message: "Failed to open input file: broken" });
    expect(byPath("/c.las")).toMatchObject({ status: "cancelled", message: "Cancelled" });
    expect(store.getState().isConverting).toBe(false);
  });

  // The failure's kind comes from the path's final event, never from its text.
  it.each([
    ["a cancelled event, then the failure", "cancelled", "Conversion cancelled", "before", "cancelled", "Cancelled"],
    ["the failure, then a cancelled event", "cancelled", "Conversion cancelled", "after", "cancelled", "Cancelled"],
    [
      "an error whose path holds the word",
      "error",
      "Failed to open input file: /data/cancelled/a.las: truncated",
      "before",
      "error",
      "Failed to open input file: /data/cancelled/a.las: truncated",
    ],
    ["a failure with the word and no event", null, "Conversion cancelled by nobody", "before", "error", "Conversion cancelled by nobody"],
  ])("%s", async (_case, eventStatus, text, when, status, message) => {
    store.connect();
    const path = "/data/cancelled/a.las";
    await addValidated([path], [validation()]);
    const run = store.convertPending();
    await flush();
    const send = () => eventStatus && backend.emit({ file: path, status: eventStatus, message: text });
    if (when === "before") send();
    backend.open("convert_file")[0].answer.reject(text);
    await run;
    if (when === "after") send();
    expect(byPath(path)).toMatchObject({ status, message });
  });

  it("a later conversion of a path does not inherit its earlier end", async () => {
    store.connect();
    await addValidated(["/a.las"], [validation()]);
    let run = store.convertPending();
    await flush();
    backend.emit({ file: "/a.las", status: "cancelled", message: "Conversion cancelled" });
    backend.open("convert_file")[0].answer.reject("Conversion cancelled");
    await run;
    store.removeEntry(byPath("/a.las").id);
    await addValidated(["/a.las"], [validation()]);
    run = store.convertPending();
    await flush();
    backend.open("convert_file")[1].answer.reject("Failed to create output file: cancelled");
    await run;
    expect(byPath("/a.las")).toMatchObject({ status: "error", message: "Failed to create output file: cancelled" });
  });

  // Files with codes 26910 (it fills the field) and 26916, no CRS, code 0, a
  // CRS without a code (a WKT that names none), CRS records that describe no
  // system (an empty GeoTIFF key set), and a code the output cannot carry.
  const mixedFiles = 7;
  async function mixedCrs() {
    await addValidated(
      ["/a.las", "/b.las", "/c.las", "/d.las", "/e.las", "/f.las", "/g.las"],
      [
        validation({ epsgCode: 26910 }),
        validation({ epsgCode: 26916 }),
        validation({ epsgCode: null, hasCrs: false, crsUsable: false }),
        validation({ epsgCode: 0, crsUsable: false }),
        validation({ epsgCode: null, hasCrs: true }),
        validation({ epsgCode: null, hasCrs: true, crsUsable: false }),
        validation({ epsgCode: 9999, hasCrs: true, crsUsable: false }),
      ],
    );
  }
  async function runAll(): Promise<Record<string, unknown>[]> {
    const run = store.convertPending();
    for (let i = 0; i < mixedFiles; i++) {
      await flush();
      backend.open("convert_file")[i].answer.resolve(`/out${i}.copc.laz`);
    }
    await run;
    return backend.open("convert_file").map((c) => c.args.crs as Record<string, unknown>);
  }
  const crs = (sourceEpsg: number | null, targetEpsg: number | null = null) => ({
    sourceEpsg,
    targetEpsg,
    verticalEpsg: null,
  });

  it("an auto-filled code labels only the files without a CRS their output carries", async () => {
    await mixedCrs();
    expect(store.getState()).toMatchObject({ sourceEpsg: "26910", sourceAutoDetected: true });
    expect(await runAll()).toEqual([null, null, crs(26910), crs(26910), null, crs(26910), crs(26910)]);
  });

  it("with reprojection, files with a CRS of their own go from that CRS", async () => {
    await mixedCrs();
    store.editEpsgField("target", "4326");
    expect(await runAll()).toEqual([
      crs(null, 4326),
      crs(null, 4326),
      crs(26910, 4326),
      crs(26910, 4326),
      crs(null, 4326),
      crs(26910, 4326),
      crs(26910, 4326),
    ]);
  });

  it("a typed code applies to every file, also when it equals the filled one", async () => {
    await mixedCrs();
    store.editEpsgField("source", "26910");
    expect(await runAll()).toEqual(Array(mixedFiles).fill(crs(26910)));
  });

  it("works only on the entries taken at the click", async () => {
    await addValidated(["/a.las", "/b.las"], [validation(), validation()]);
    const run = store.convertPending();
    void store.convertPending(); // a second click while running starts nothing
    store.removeEntry(byPath("/b.las").id);
    const late = store.addFiles(["/late.las"]);
    await flush();
    backend.open("validate_file").at(-1)!.answer.resolve(validation());
    await late;
    backend.open("convert_file")[0].answer.resolve("/a.copc.laz");
    await run;
    expect(backend.open("convert_file").map((c) => c.args.inputPath)).toEqual(["/a.las"]);
    expect(byPath("/late.las").status).toBe("pending");
  });

  it("cancel asks the back end and leaves the entry to its events", async () => {
    await threePending();
    void store.convertPending();
    store.cancelEntry(byPath("/a.las").id);
    expect(backend.open("cancel_conversion").map((c) => c.args)).toEqual([{ inputPath: "/a.las" }]);
    expect(byPath("/a.las").status).toBe("converting");
  });
});

describe("progress events", () => {
  beforeEach(async () => {
    store.connect();
    await addValidated(["/a.las", "/b.las"], [validation({ pointCount: 500 }), validation({ pointCount: 600 })]);
  });

  it("updates counts only for working words and keeps a known total over 0", () => {
    backend.emit({ file: "/a.las", status: "reading", percent: 5, pointsProcessed: 10, totalPoints: 0, message: "Reading" });
    expect(byPath("/a.las")).toMatchObject({
      status: "pending",
      percent: 5,
      pointsProcessed: 10,
      totalPoints: 500,
      message: "Reading",
    });
    backend.emit({ file: "/a.las", status: "converting", percent: 50, pointsProcessed: 20, totalPoints: 800 });
    expect(byPath("/a.las")).toMatchObject({ percent: 50, totalPoints: 800, message: null });
    expect(byPath("/b.las")).toMatchObject({ percent: 0, totalPoints: 600 });
  });

  it.each([
    ["done", "Conversion complete", { status: "done", percent: 100, message: "Conversion complete" }],
    ["error", "Failed to read point: x", { status: "error", message: "Failed to read point: x" }],
    ["cancelled", "Conversion cancelled", { status: "cancelled", message: "Cancelled" }],
  ])("status %s", (status, message, expected) => {
    backend.emit({ file: "/a.las", status, message, percent: 7 });
    expect(byPath("/a.las")).toMatchObject(expected);
    expect(byPath("/b.las").status).toBe("pending");
  });

  it("an event for an unknown file changes nothing", () => {
    const before = store.getState().entries;
    backend.emit({ file: "/A.las", status: "done", message: "x" });
    expect(store.getState().entries).toEqual(before);
  });
});

describe("subscription", () => {
  it("ends when the panel goes, even before it was confirmed", async () => {
    const disconnect = store.connect();
    disconnect();
    backend.listenAnswer.resolve(() => backend.unlistened++);
    await flush();
    expect(backend.unlistened).toBe(1);

    const other = new FakeBackend();
    const second = new ConverterStore(other).connect();
    other.listenAnswer.resolve(() => other.unlistened++);
    await flush();
    expect(other.unlistened).toBe(0);
    second();
    expect(other.unlistened).toBe(1);
  });
});

describe("browsing and dragging", () => {
  it("adds the picked paths; a dismissed dialog adds nothing", async () => {
    backend.picked = null;
    await store.browseFiles();
    expect(store.getState().entries).toEqual([]);
    backend.picked = "/one.las";
    void store.browseFiles();
    await flush();
    expect(store.getState().entries.map((e) => e.path)).toEqual(["/one.las"]);
  });

  it("counts nested drag enters and resets on drop", () => {
    store.dragEnter();
    store.dragEnter();
    store.dragLeave();
    expect(store.getState()).toMatchObject({ isDragging: true, dragDepth: 1 });
    store.dragLeave();
    store.dragLeave();
    expect(store.getState()).toMatchObject({ isDragging: false, dragDepth: 0 });
    store.dragEnter();
    void store.drop([]);
    expect(store.getState()).toMatchObject({ isDragging: false, dragDepth: 0, entries: [] });
  });
});

describe("a server that has stopped", () => {
  // What a browser's fetch throws when nothing answers at the page's address.
  const unreachable = () => new TypeError("Failed to fetch");

  it("words the failure of every engine's fetch, and only that", () => {
    for (const text of ["Failed to fetch", "NetworkError when attempting to fetch resource.", "Load failed"]) {
      expect(errorText(new TypeError(text))).toBe(SERVER_STOPPED);
    }
    // A back-end error is a string, whatever it says; other faults keep their text.
    expect(errorText("Failed to fetch")).toBe("Failed to fetch");
    expect(errorText(new TypeError("x is not a function"))).toBe("x is not a function");
    expect(errorText(new Error("Failed to fetch"))).toBe("Failed to fetch");
  });

  it("shows on the cards whose calls failed and once for the page", async () => {
    await addValidated(["/a.las", "/b.las"], [validation(), validation()]);
    const run = store.convertPending();
    await flush();
    backend.open("convert_file")[0].answer.reject(unreachable());
    await flush();
    backend.open("convert_file")[1].answer.reject(unreachable());
    await run;
    expect(byPath("/a.las")).toMatchObject({ status: "error", message: SERVER_STOPPED });
    expect(byPath("/b.las")).toMatchObject({ status: "error", message: SERVER_STOPPED });
    expect(store.getState()).toMatchObject({ isConverting: false, notice: SERVER_STOPPED });

    const adding = store.addFiles(["/c.las"]);
    await flush();
    backend.open("validate_file").at(-1)!.answer.reject(unreachable());
    await adding;
    expect(byPath("/c.las")).toMatchObject({ status: "error", message: SERVER_STOPPED });
  });

  it("says so where a failure otherwise shows nothing: browsing, cancelling, subscribing", async () => {
    const failing = (fail: (b: FakeBackend) => void) => {
      backend = new FakeBackend();
      fail(backend);
      store = new ConverterStore(backend, () => `id-${++ids}`);
    };
    failing((b) => (b.pickFiles = () => Promise.reject(unreachable())));
    await store.browseFiles();
    expect(store.getState()).toMatchObject({ entries: [], notice: SERVER_STOPPED });

    failing((b) => b.listenAnswer.reject(unreachable()));
    store.connect();
    await flush();
    expect(store.getState().notice).toBe(SERVER_STOPPED);

    failing(() => {});
    await addValidated(["/a.las"], [validation()]);
    store.cancelEntry(byPath("/a.las").id);
    backend.open("cancel_conversion")[0].answer.reject(unreachable());
    await flush();
    expect(store.getState().notice).toBe(SERVER_STOPPED);

    // An answer of the back end itself is no news about the server.
    failing(() => {});
    backend.pickFiles = () => Promise.reject("Command plugin:dialog|open not allowed by ACL");
    await store.browseFiles();
    expect(store.getState().notice).toBeNull();
  });

  it("leaves an EPSG code unmarked rather than calling it unknown", async () => {
    vi.useFakeTimers();
    try {
      store.editEpsgField("source", "2230");
      await vi.advanceTimersByTimeAsync(300);
      backend.open("validate_epsg")[0].answer.reject(unreachable());
      await vi.advanceTimersByTimeAsync(0);
      expect(store.getState()).toMatchObject({ sourceValidation: null, notice: SERVER_STOPPED });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a drop without paths", () => {
  it("asks for the file dialog instead, until files are added", async () => {
    await store.drop([], true);
    expect(store.getState()).toMatchObject({ entries: [], notice: DROP_WITHOUT_PATHS, isDragging: false });
    backend.picked = ["/one.las"];
    void store.browseFiles();
    await flush();
    expect(store.getState()).toMatchObject({ notice: null });
    expect(store.getState().entries.map((e) => e.path)).toEqual(["/one.las"]);
  });

  it("says nothing for a drop that held no files, and never hides a stopped server", async () => {
    await store.drop([]);
    expect(store.getState().notice).toBeNull();
    backend.pickFiles = () => Promise.reject(new TypeError("Failed to fetch"));
    await store.browseFiles();
    await store.drop([], true);
    expect(store.getState().notice).toBe(SERVER_STOPPED);
  });
});
