// State and rules of the converter screen, apart from React so that every rule
// can be driven and checked directly. One store lives as long as the page; each
// change makes a new state object from the latest one, so results, events and
// user actions interleave without losing updates.

import { errorText, isUnreachable, SERVER_STOPPED, type VeskoEvent } from "./bridge";

export type FileStatus = "validating" | "pending" | "converting" | "done" | "error" | "cancelled";

export interface FileEntry {
  id: string;
  path: string;
  name: string;
  size: number;
  status: FileStatus;
  percent: number;
  pointsProcessed: number;
  totalPoints: number;
  message?: string | null;
  outputPath?: string;
  // Whether the file's own CRS records describe a system its output carries
  // (a known code, a WKT, GeoTIFF keys that translate), from its validation.
  crsUsable?: boolean;
}

export interface EpsgFieldValidation {
  valid: boolean;
  name: string | null;
}

export interface FileValidation {
  valid: boolean;
  isCopc: boolean;
  hasCrs: boolean;
  epsgCode: number | null;
  pointCount: number;
  pointFormat: number;
  fileSize: number;
  message: string | null;
  crsUsable: boolean;
}

export interface EpsgValidation {
  valid: boolean;
  code: number;
  name: string | null;
}

export interface ConversionProgress {
  file: string;
  percent: number;
  pointsProcessed: number;
  totalPoints: number;
  status: string;
  message: string | null;
}

export interface CrsArgument {
  sourceEpsg: number | null;
  targetEpsg: number | null;
  verticalEpsg: number | null;
}

export type EpsgFieldName = "source" | "target" | "vertical";

export interface PanelState {
  entries: FileEntry[];
  isConverting: boolean;
  isDragging: boolean;
  dragDepth: number;
  sourceEpsg: string;
  targetEpsg: string;
  verticalEpsg: string;
  sourceValidation: EpsgFieldValidation | null;
  targetValidation: EpsgFieldValidation | null;
  verticalValidation: EpsgFieldValidation | null;
  detectedEpsg: number | null;
  sourceAutoDetected: boolean;
  expanded: boolean;
  // A line about the page as a whole: the server has stopped, or a drop
  // brought no paths. Null when there is nothing to say.
  notice: string | null;
  // What the last batch of paths left out of the list, and why; null when it
  // left nothing out.
  skipped: string | null;
}

// A browser hands the page dropped files without their paths, and the back end
// opens files by path: only the file dialog can name them there.
export const DROP_WITHOUT_PATHS = "Dropped files can't be opened in the browser; click to browse for them instead.";

// What the store needs of the host: the framework's invoke, its event
// subscription and its file dialog.
export interface Backend {
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (event: VeskoEvent<T>) => void): Promise<() => void>;
  pickFiles(): Promise<string | string[] | null>;
}

export const CHECK_DELAY_MS = 300;

export function initialState(): PanelState {
  return {
    entries: [],
    isConverting: false,
    isDragging: false,
    dragDepth: 0,
    sourceEpsg: "",
    targetEpsg: "",
    verticalEpsg: "",
    sourceValidation: null,
    targetValidation: null,
    verticalValidation: null,
    detectedEpsg: null,
    sourceAutoDetected: false,
    expanded: false,
    notice: null,
    skipped: null,
  };
}

export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

export function isPointCloudPath(path: string): boolean {
  const lower = path.toLowerCase();
  return lower.endsWith(".laz") || lower.endsWith(".las");
}

// Why addFiles leaves a path out of the list.
export type SkipReason = "not a point cloud" | "already listed";

export interface SkippedPath {
  path: string;
  reason: SkipReason;
}

// Names shown for one reason; the rest are counted.
const SHOWN_NAMES = 3;

function listText(names: string[]): string {
  if (names.length > SHOWN_NAMES) {
    return `${names.slice(0, SHOWN_NAMES).join(", ")} and ${names.length - SHOWN_NAMES} more`;
  }
  return names.length === 1 ? names[0] : `${names.slice(0, -1).join(", ")} and ${names.at(-1)}`;
}

// The line that names what a batch left out, one sentence per reason in the
// order the reasons first came up; null when nothing was left out. A path
// named twice is named once; a path is named by its file name, or whole when
// it has none (a folder's path ending in a separator).
export function skippedLine(skipped: SkippedPath[]): string | null {
  const byReason = new Map<SkipReason, Set<string>>();
  for (const { path, reason } of skipped) {
    const paths = byReason.get(reason) ?? new Set<string>();
    paths.add(path);
    byReason.set(reason, paths);
  }
  const sentences = [...byReason].map(([reason, paths]) => {
    const names = [...paths].map((p) => fileName(p) || p);
    const why =
      reason === "already listed"
        ? "already listed"
        : names.length === 1
          ? "not a .las or .laz file"
          : "not .las or .laz files";
    return `Skipped ${listText(names)}: ${why}.`;
  });
  return sentences.length === 0 ? null : sentences.join(" ");
}

export function digitsOnly(text: string): string {
  return text.replace(/[^0-9]/g, "");
}

export function pendingCount(s: PanelState): number {
  return s.entries.filter((e) => e.status === "pending").length;
}

function saysInvalid(text: string, v: EpsgFieldValidation | null): boolean {
  return text !== "" && v !== null && !v.valid;
}

export function isReprojecting(s: PanelState): boolean {
  return s.targetEpsg !== "" && s.targetValidation?.valid === true;
}

export function isBlocked(s: PanelState): boolean {
  return (
    saysInvalid(s.sourceEpsg, s.sourceValidation) ||
    saysInvalid(s.targetEpsg, s.targetValidation) ||
    saysInvalid(s.verticalEpsg, s.verticalValidation) ||
    (isReprojecting(s) && s.sourceEpsg === "")
  );
}

export function convertDisabled(s: PanelState): boolean {
  return s.isConverting || isBlocked(s) || pendingCount(s) === 0;
}

export function convertLabel(s: PanelState): string {
  if (s.isConverting) return "Converting...";
  const n = pendingCount(s);
  const files = `${n} file${n === 1 ? "" : "s"}`;
  return isReprojecting(s) ? `Convert & Reproject ${files}` : `Convert ${files}`;
}

function parseCode(text: string): number | null {
  return text === "" ? null : parseInt(text, 10);
}

// What a file's validation said of its own CRS.
export interface FileCrs {
  crsUsable: boolean;
}

// Whether a file brings a CRS of its own that its output carries: a known
// code, a WKT, GeoTIFF keys that translate. CRS records that describe no
// system (an empty GeoTIFF key set) bring none.
export function hasOwnCrs(file: FileCrs | null): boolean {
  return file !== null && file.crsUsable === true;
}

// The crs argument of one file's conversion. A code the page filled into
// "Override CRS" by itself stands for each file's own CRS: a file that has a
// CRS its output carries keeps it, any other gets the filled code. A code the
// user typed applies to every file.
export function crsArgument(s: PanelState, file: FileCrs | null = null): CrsArgument | null {
  const ownCrs = hasOwnCrs(file);
  const crs: CrsArgument = {
    sourceEpsg: s.sourceAutoDetected && ownCrs ? null : parseCode(s.sourceEpsg),
    targetEpsg: parseCode(s.targetEpsg),
    verticalEpsg: parseCode(s.verticalEpsg),
  };
  const anySet = [crs.sourceEpsg, crs.targetEpsg, crs.verticalEpsg].some((c) => c !== null && c !== 0);
  return anySet ? crs : null;
}

// Version-4 UUID; crypto.randomUUID exists only in secure contexts, which a
// custom-scheme page may not be.
export function newId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const FIELD_TEXT = { source: "sourceEpsg", target: "targetEpsg", vertical: "verticalEpsg" } as const;
const FIELD_VALIDATION = {
  source: "sourceValidation",
  target: "targetValidation",
  vertical: "verticalValidation",
} as const;

export class ConverterStore {
  private state: PanelState = initialState();
  private listeners = new Set<() => void>();
  private timers: Partial<Record<EpsgFieldName, ReturnType<typeof setTimeout>>> = {};
  // Bumped on every edit of a field, so an answer for older text is dropped.
  private checkGeneration: Record<EpsgFieldName, number> = { source: 0, target: 0, vertical: 0 };
  // How the back end's last event ended each path's conversion; the failure of
  // convert_file is a cancellation only when that event said so, whatever its text.
  private endedAs = new Map<string, "done" | "error" | "cancelled">();

  constructor(
    private readonly backend: Backend,
    private readonly makeId: () => string = newId,
  ) {}

  getState = (): PanelState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(change: (s: PanelState) => Partial<PanelState>): void {
    this.state = { ...this.state, ...change(this.state) };
    for (const l of this.listeners) l();
  }

  private updateEntries(match: (e: FileEntry) => boolean, change: (e: FileEntry) => Partial<FileEntry>): void {
    this.update((s) => ({ entries: s.entries.map((e) => (match(e) ? { ...e, ...change(e) } : e)) }));
  }

  // Subscribes to conversion progress for as long as the panel is shown;
  // the returned function ends the subscription, also when it is called
  // before the subscription has been confirmed.
  connect(): () => void {
    let unlisten: (() => void) | null = null;
    let disconnected = false;
    this.backend
      .listen<ConversionProgress>("conversion-progress", (e) => this.applyProgress(e.payload))
      .then((fn) => {
        if (disconnected) fn();
        else unlisten = fn;
      })
      .catch((e) => this.noteUnreachable(e));
    return () => {
      disconnected = true;
      if (unlisten) unlisten();
      unlisten = null;
    };
  }

  async browseFiles(): Promise<void> {
    let picked: string | string[] | null;
    try {
      picked = await this.backend.pickFiles();
    } catch (e) {
      this.noteUnreachable(e);
      return;
    }
    if (picked === null || picked === undefined) return;
    await this.addFiles(Array.isArray(picked) ? picked : [picked]);
  }

  async addFiles(paths: string[]): Promise<void> {
    // A path named twice in one batch is listed once, like one already listed.
    const listed = new Set(this.state.entries.map((e) => e.path));
    const skipped: SkippedPath[] = [];
    const kept = paths.filter((path) => {
      if (!isPointCloudPath(path)) skipped.push({ path, reason: "not a point cloud" });
      else if (listed.has(path)) skipped.push({ path, reason: "already listed" });
      else {
        listed.add(path);
        return true;
      }
      return false;
    });
    // Each batch of paths says what it left out, in place of the batch before.
    if (paths.length > 0) {
      const line = skippedLine(skipped);
      if (line !== this.state.skipped) this.update(() => ({ skipped: line }));
    }
    if (kept.length === 0) return;
    if (this.state.notice === DROP_WITHOUT_PATHS) this.update(() => ({ notice: null }));
    const added: FileEntry[] = kept.map((path) => ({
      id: this.makeId(),
      path,
      name: fileName(path),
      size: 0,
      status: "validating",
      percent: 0,
      pointsProcessed: 0,
      totalPoints: 0,
    }));
    this.update((s) => ({ entries: [...s.entries, ...added] }));
    for (const entry of added) {
      try {
        const result = await this.backend.invoke<FileValidation>("validate_file", { path: entry.path });
        this.applyValidation(entry.id, result);
      } catch (e) {
        this.noteUnreachable(e);
        this.updateEntries(
          (x) => x.id === entry.id,
          () => ({ status: "error", message: errorText(e) }),
        );
      }
    }
  }

  private applyValidation(id: string, r: FileValidation): void {
    const s = this.state;
    if (r.epsgCode && s.sourceEpsg === "" && s.detectedEpsg === null) {
      const text = String(r.epsgCode);
      this.update(() => ({ detectedEpsg: r.epsgCode, sourceEpsg: text, sourceAutoDetected: true }));
      this.scheduleEpsgValidation("source", text);
    }
    const refused = !r.valid || r.isCopc;
    this.updateEntries(
      (x) => x.id === id,
      () => ({
        size: r.fileSize,
        totalPoints: r.pointCount,
        status: refused ? "error" : "pending",
        message: r.isCopc ? "Already a COPC file" : (r.message ?? null),
        crsUsable: r.crsUsable === true,
      }),
    );
  }

  editEpsgField(field: EpsgFieldName, text: string): void {
    const digits = digitsOnly(text);
    this.update(() => ({
      [FIELD_TEXT[field]]: digits,
      ...(field === "source" ? { sourceAutoDetected: false } : {}),
    }));
    this.scheduleEpsgValidation(field, digits);
  }

  private scheduleEpsgValidation(field: EpsgFieldName, text: string): void {
    const pending = this.timers[field];
    if (pending !== undefined) clearTimeout(pending);
    delete this.timers[field];
    const generation = ++this.checkGeneration[field];
    const setValidation = (v: EpsgFieldValidation | null) =>
      this.update(() => ({ [FIELD_VALIDATION[field]]: v }));
    if (text === "") {
      setValidation(null);
      return;
    }
    const code = parseInt(text, 10);
    if (code === 0) {
      setValidation({ valid: false, name: null });
      return;
    }
    this.timers[field] = setTimeout(() => {
      delete this.timers[field];
      this.backend.invoke<EpsgValidation>("validate_epsg", { code }).then(
        (r) => {
          if (generation === this.checkGeneration[field]) setValidation({ valid: r.valid, name: r.name });
        },
        (e) => {
          if (generation !== this.checkGeneration[field]) return;
          // A code nobody could check is not an unknown code.
          if (this.noteUnreachable(e)) setValidation(null);
          else setValidation({ valid: false, name: null });
        },
      );
    }, CHECK_DELAY_MS);
  }

  async convertPending(): Promise<void> {
    if (this.state.isConverting) return;
    const taken = this.state.entries.filter((e) => e.status === "pending").map((e) => e.id);
    if (taken.length === 0) return;
    // The fields are read once, at the click: edits during the run change nothing.
    const fields = this.state;
    this.update(() => ({ isConverting: true }));
    try {
      for (const id of taken) {
        // An entry removed while the run went on is not converted any more.
        const entry = this.state.entries.find((e) => e.id === id);
        if (!entry) continue;
        this.updateEntries(
          (e) => e.id === id,
          () => ({ status: "converting", percent: 0 }),
        );
        this.endedAs.delete(entry.path);
        try {
          const output = await this.backend.invoke<string>("convert_file", {
            inputPath: entry.path,
            outputPath: null,
            crs: crsArgument(fields, { crsUsable: entry.crsUsable === true }),
          });
          this.updateEntries(
            (e) => e.id === id,
            () => ({ status: "done", percent: 100, outputPath: output, message: `Saved to ${output}` }),
          );
        } catch (err) {
          this.noteUnreachable(err);
          // When the final event comes after the answer, it still turns the
          // entry "cancelled" on arrival (applyProgress).
          const cancelled = this.endedAs.get(entry.path) === "cancelled";
          this.updateEntries(
            (e) => e.id === id,
            () =>
              cancelled
                ? { status: "cancelled", message: "Cancelled" }
                : { status: "error", message: errorText(err) },
          );
        }
      }
    } finally {
      this.update(() => ({ isConverting: false }));
    }
  }

  applyProgress(p: ConversionProgress): void {
    if (p.status === "done" || p.status === "error" || p.status === "cancelled") {
      this.endedAs.set(p.file, p.status);
    }
    this.updateEntries(
      (e) => e.path === p.file,
      (e): Partial<FileEntry> => {
        switch (p.status) {
          case "done":
            return { status: "done", percent: 100, message: p.message };
          case "error":
            return { status: "error", message: p.message };
          case "cancelled":
            return { status: "cancelled", message: "Cancelled" };
          default:
            return {
              percent: p.percent,
              pointsProcessed: p.pointsProcessed,
              totalPoints: p.totalPoints === 0 ? e.totalPoints : p.totalPoints,
              message: p.message,
            };
        }
      },
    );
  }

  cancelEntry(id: string): void {
    const entry = this.state.entries.find((e) => e.id === id);
    if (!entry) return;
    this.backend.invoke("cancel_conversion", { inputPath: entry.path }).catch((e) => this.noteUnreachable(e));
  }

  removeEntry(id: string): void {
    this.update((s) => ({ entries: s.entries.filter((e) => e.id !== id) }));
  }

  clearEntries(): void {
    this.update((s) => ({ entries: s.entries.filter((e) => e.status === "converting"), skipped: null }));
  }

  toggleExpanded(): void {
    this.update((s) => ({ expanded: !s.expanded }));
  }

  dragEnter(): void {
    this.update((s) => ({ dragDepth: s.dragDepth + 1, isDragging: true }));
  }

  dragLeave(): void {
    this.update((s) => {
      const depth = s.dragDepth - 1;
      return depth <= 0 ? { dragDepth: 0, isDragging: false } : { dragDepth: depth };
    });
  }

  // `carriedFiles`: the drop held files, whether or not their paths came with them.
  drop(paths: string[], carriedFiles = paths.length > 0): Promise<void> {
    this.update((s) => ({
      dragDepth: 0,
      isDragging: false,
      ...(paths.length === 0 && carriedFiles && s.notice === null ? { notice: DROP_WITHOUT_PATHS } : {}),
    }));
    return this.addFiles(paths);
  }

  // Says so on the page when a call failed because the back end could not be
  // reached; answers whether it was that.
  private noteUnreachable(e: unknown): boolean {
    if (!isUnreachable(e)) return false;
    if (this.state.notice !== SERVER_STOPPED) this.update(() => ({ notice: SERVER_STOPPED }));
    return true;
  }
}
