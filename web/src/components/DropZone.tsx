import { FolderOpen, Upload } from "lucide-react";
import type { DragEvent } from "react";
import { cn } from "../cn";

export interface DropZoneProps {
  isDragging: boolean;
  onDrop: (e: DragEvent) => void;
  onDragEnter: (e: DragEvent) => void;
  onDragLeave: (e: DragEvent) => void;
  onDragOver: (e: DragEvent) => void;
  onBrowse: () => void;
}

export function DropZone({ isDragging, onDrop, onDragEnter, onDragLeave, onDragOver, onBrowse }: DropZoneProps) {
  return (
    <button
      type="button"
      onClick={onBrowse}
      onDrop={onDrop}
      onDragEnter={onDragEnter}
      onDragLeave={onDragLeave}
      onDragOver={onDragOver}
      className={cn(
        "flex min-h-[200px] w-full flex-1 cursor-pointer flex-col items-center justify-center gap-3 rounded-xl border-2 border-dashed transition-all duration-150",
        isDragging ? "scale-[1.01] border-primary bg-primary/10" : "border-border hover:border-muted-foreground hover:bg-accent/50",
      )}
    >
      <div className={cn("rounded-full p-4", isDragging ? "bg-primary/20" : "bg-secondary")}>
        <Upload className={cn("size-8", isDragging ? "text-primary" : "text-muted-foreground")} />
      </div>
      <div className="flex flex-col items-center">
        <p className="text-sm font-medium">{isDragging ? "Drop files here" : "Drag & drop LAZ/LAS files"}</p>
        <p className="mt-1 text-xs text-muted-foreground">or click to browse</p>
      </div>
      <div className="flex items-center gap-1.5 text-xs text-muted-foreground">
        <FolderOpen className="size-3.5" />
        <span>Supports .laz and .las files</span>
      </div>
    </button>
  );
}

export function CompactDropZone({ isDragging, onDrop, onDragEnter, onDragLeave, onDragOver, onBrowse }: DropZoneProps) {
  return (
    <button
      type="button"
      onClick={onBrowse}
      onDrop={onDrop}
      onDragEnter={onDragEnter}
      onDragLeave={onDragLeave}
      onDragOver={onDragOver}
      className={cn(
        "flex w-full shrink-0 cursor-pointer items-center justify-center gap-2 rounded-lg border border-dashed px-3 py-2 transition-colors",
        isDragging ? "border-primary bg-primary/10" : "border-border hover:border-muted-foreground hover:bg-accent",
      )}
    >
      <Upload className="size-3.5 text-muted-foreground" />
      <span className="text-xs text-muted-foreground">Drop more files or click to browse</span>
    </button>
  );
}
