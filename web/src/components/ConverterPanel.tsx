import { LoaderCircle } from "lucide-react";
import { useEffect, useState, useSyncExternalStore, type DragEvent } from "react";
import * as bridge from "../bridge";
import { cn } from "../cn";
import { type Backend, ConverterStore, convertDisabled, convertLabel, DROP_WITHOUT_PATHS } from "../converter";
import { Button } from "./Button";
import { CrsSettingsCard } from "./CrsSettingsCard";
import { CompactDropZone, DropZone } from "./DropZone";
import { FileEntryCard } from "./FileEntryCard";

export const hostBackend: Backend = {
  invoke: (cmd, args) => bridge.invoke(cmd, args),
  listen: (event, handler) => bridge.listen(event, handler),
  pickFiles: () =>
    bridge.openDialog({ multiple: true, filters: [{ name: "Point Cloud", extensions: ["laz", "las"] }] }),
};

// Full paths of files dropped on the page: a host that lets the web view take
// the drop hands them over as file: URIs, some web views as File.path.
export function droppedPaths(data: DataTransfer | null): string[] {
  if (!data) return [];
  const paths: string[] = [];
  for (const file of Array.from(data.files ?? [])) {
    const p = (file as File & { path?: unknown }).path;
    if (typeof p === "string" && p !== "") paths.push(p);
  }
  if (paths.length > 0) return paths;
  for (const line of (data.getData("text/uri-list") || "").split(/\r?\n/)) {
    if (!line.startsWith("file://")) continue;
    try {
      const url = new URL(line);
      let p = decodeURIComponent(url.pathname);
      if (/^\/[A-Za-z]:\//.test(p)) p = p.slice(1).replace(/\//g, "\\");
      paths.push(p);
    } catch {
      // not a URI: nothing to add
    }
  }
  return paths;
}

// Whether a drop held files at all, with or without their paths.
export function carriesFiles(data: DataTransfer | null): boolean {
  if (!data) return false;
  return (data.files?.length ?? 0) > 0 || Array.from(data.types ?? []).includes("Files");
}

export function ConverterPanel({ backend = hostBackend }: { backend?: Backend }) {
  const [store] = useState(() => new ConverterStore(backend));
  const s = useSyncExternalStore(store.subscribe, store.getState);
  useEffect(() => store.connect(), [store]);

  const browseFiles = () => void store.browseFiles();
  const handleDragEnter = (e: DragEvent) => {
    e.preventDefault();
    store.dragEnter();
  };
  const handleDragLeave = (e: DragEvent) => {
    e.preventDefault();
    store.dragLeave();
  };
  const handleDragOver = (e: DragEvent) => e.preventDefault();
  const handleDrop = (e: DragEvent) => {
    e.preventDefault();
    const paths = droppedPaths(e.dataTransfer);
    void store.drop(paths, paths.length > 0 || carriesFiles(e.dataTransfer));
  };
  const zone = {
    isDragging: s.isDragging,
    onDrop: handleDrop,
    onDragEnter: handleDragEnter,
    onDragLeave: handleDragLeave,
    onDragOver: handleDragOver,
    onBrowse: browseFiles,
  };

  return (
    <div className="flex h-full flex-col gap-3 p-4">
      <CrsSettingsCard
        sourceEpsg={s.sourceEpsg}
        targetEpsg={s.targetEpsg}
        verticalEpsg={s.verticalEpsg}
        onSourceChange={(v) => store.editEpsgField("source", v)}
        onTargetChange={(v) => store.editEpsgField("target", v)}
        onVerticalChange={(v) => store.editEpsgField("vertical", v)}
        sourceValidation={s.sourceValidation}
        targetValidation={s.targetValidation}
        verticalValidation={s.verticalValidation}
        sourceTag={s.sourceAutoDetected ? "auto-detected" : undefined}
        expanded={s.expanded}
        onToggleExpanded={() => store.toggleExpanded()}
      />
      {s.entries.length === 0 ? (
        <DropZone {...zone} />
      ) : (
        <div className="flex min-h-0 flex-1 flex-col gap-3">
          <div className="min-h-0 flex-1 space-y-2 overflow-y-auto pr-1">
            {s.entries.map((entry) => (
              <FileEntryCard
                key={entry.id}
                entry={entry}
                onRemove={() => store.removeEntry(entry.id)}
                onCancel={() => store.cancelEntry(entry.id)}
              />
            ))}
          </div>
          <CompactDropZone {...zone} />
        </div>
      )}
      {s.skipped && (
        <p role="status" className="shrink-0 text-xs text-yellow-500">
          {s.skipped}
        </p>
      )}
      {s.notice && (
        <p
          role="status"
          className={cn(
            "shrink-0 text-xs",
            s.notice === DROP_WITHOUT_PATHS ? "text-yellow-500" : "text-destructive",
          )}
        >
          {s.notice}
        </p>
      )}
      {s.entries.length > 0 && (
        <div className="flex shrink-0 items-center justify-between border-t pt-3">
          <Button variant="ghost" disabled={s.isConverting} onClick={() => store.clearEntries()}>
            Clear
          </Button>
          <Button disabled={convertDisabled(s)} onClick={() => void store.convertPending()}>
            {s.isConverting && <LoaderCircle className="size-3.5 animate-spin" />}
            {convertLabel(s)}
          </Button>
        </div>
      )}
    </div>
  );
}
