import { CircleCheck, CircleX, File, LoaderCircle } from "lucide-react";
import type { FileStatus } from "../converter";

export function StatusIcon({ status }: { status: FileStatus }) {
  switch (status) {
    case "pending":
      return <File aria-label="pending" className="size-4 text-muted-foreground" />;
    case "validating":
    case "converting":
      return <LoaderCircle aria-label={status} className="size-4 animate-spin text-primary" />;
    case "done":
      return <CircleCheck aria-label="done" className="size-4 text-emerald-500" />;
    case "error":
      return <CircleX aria-label="error" className="size-4 text-destructive" />;
    case "cancelled":
      return <CircleX aria-label="cancelled" className="size-4 text-yellow-500" />;
  }
}
