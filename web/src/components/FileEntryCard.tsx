import { Trash2, X } from "lucide-react";
import { useEffect, useRef } from "react";
import type { FileEntry } from "../converter";
import { formatBytes, formatPoints } from "../format";
import { StatusIcon } from "./StatusIcon";

export interface FileEntryCardProps {
  entry: FileEntry;
  onRemove: () => void;
  onCancel: () => void;
}

export function progressText(entry: FileEntry): string {
  if (entry.pointsProcessed > 0) {
    return `${formatPoints(entry.pointsProcessed)} / ${formatPoints(entry.totalPoints)} points`;
  }
  return entry.message || "Processing...";
}

export function FileEntryCard({ entry, onRemove, onCancel }: FileEntryCardProps) {
  const busy = entry.status === "validating" || entry.status === "converting";
  const card = useRef<HTMLDivElement>(null);
  // The file being converted stays in sight as the run moves down the list.
  const converting = entry.status === "converting";
  useEffect(() => {
    if (converting) card.current?.scrollIntoView?.({ block: "nearest" });
  }, [converting]);
  return (
    <div ref={card} className="rounded-lg border bg-card p-3">
      <div className="flex items-start gap-3">
        <div className="mt-0.5">
          <StatusIcon status={entry.status} />
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex items-center justify-between gap-2">
            <p className="truncate text-sm font-medium">{entry.name}</p>
            <div className="flex shrink-0 items-center gap-1">
              {entry.size > 0 && <span className="text-xs text-muted-foreground">{formatBytes(entry.size)}</span>}
              {busy ? (
                <button
                  type="button"
                  title="Cancel"
                  onClick={onCancel}
                  className="rounded-sm p-1 transition-colors hover:bg-accent"
                >
                  <X className="size-3.5 text-muted-foreground" />
                </button>
              ) : (
                <button
                  type="button"
                  title="Remove"
                  onClick={onRemove}
                  className="rounded-sm p-1 transition-colors hover:bg-accent"
                >
                  <Trash2 className="size-3.5 text-muted-foreground" />
                </button>
              )}
            </div>
          </div>
          {busy && (
            <div className="mt-2">
              <div className="h-1.5 w-full overflow-hidden rounded-full bg-secondary">
                <div
                  role="progressbar"
                  className="h-full rounded-full bg-primary transition-[width] duration-300"
                  style={{ width: `${entry.percent}%` }}
                />
              </div>
              <div className="mt-1 flex justify-between text-xs text-muted-foreground">
                <span>{progressText(entry)}</span>
                <span>{entry.percent}%</span>
              </div>
            </div>
          )}
          {entry.status === "done" && entry.outputPath && (
            <p className="mt-1 truncate text-xs text-emerald-500">Saved to {entry.outputPath}</p>
          )}
          {entry.status === "error" && entry.message && (
            <p className="mt-1 text-xs break-words text-destructive">{entry.message}</p>
          )}
          {entry.status === "cancelled" && <p className="mt-1 text-xs text-yellow-500">Cancelled</p>}
          {entry.status === "pending" && entry.message && (
            <p className="mt-1 text-xs text-yellow-500">{entry.message}</p>
          )}
        </div>
      </div>
    </div>
  );
}
