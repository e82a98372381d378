import { ChevronDown, ChevronUp } from "lucide-react";
import type { EpsgFieldValidation } from "../converter";
import { EpsgField } from "./EpsgField";

export interface CrsSettingsCardProps {
  sourceEpsg: string;
  targetEpsg: string;
  verticalEpsg: string;
  onSourceChange: (v: string) => void;
  onTargetChange: (v: string) => void;
  onVerticalChange: (v: string) => void;
  sourceValidation: EpsgFieldValidation | null;
  targetValidation: EpsgFieldValidation | null;
  verticalValidation: EpsgFieldValidation | null;
  sourceTag?: string;
  expanded: boolean;
  onToggleExpanded: () => void;
}

export function crsSummary(source: string, target: string, vertical: string): string {
  const parts: string[] = [];
  if (source) parts.push(`Override: ${source}`);
  if (target) parts.push(`Reproject to: ${target}`);
  if (vertical) parts.push(`Vertical: ${vertical}`);
  return parts.join(" · ");
}

export function CrsSettingsCard(p: CrsSettingsCardProps) {
  const summary = crsSummary(p.sourceEpsg, p.targetEpsg, p.verticalEpsg);
  const Chevron = p.expanded ? ChevronUp : ChevronDown;
  return (
    <div className="rounded-lg border bg-card">
      <button
        type="button"
        onClick={p.onToggleExpanded}
        className="flex w-full items-center justify-between rounded-lg px-3 py-2 text-xs transition-colors hover:bg-accent"
      >
        <span>
          <span className="font-medium">CRS Settings</span>
          {!p.expanded && summary && <span className="ml-2 font-normal text-muted-foreground">{summary}</span>}
        </span>
        <Chevron className="size-3.5 text-muted-foreground" />
      </button>
      {p.expanded && (
        <div className="flex flex-col gap-3 px-3 pb-3">
          <EpsgField
            label="Override CRS"
            placeholder="e.g. 2230"
            value={p.sourceEpsg}
            onChange={p.onSourceChange}
            validation={p.sourceValidation}
            tag={p.sourceTag}
          />
          <p className="text-[10px] leading-relaxed text-muted-foreground">
            Corrects the file's CRS metadata without changing coordinates. Use when the file has the wrong or missing
            EPSG code.
          </p>
          <div className="grid grid-cols-2 gap-3">
            <EpsgField
              label="Reproject to (optional)"
              placeholder="Leave empty to skip"
              value={p.targetEpsg}
              onChange={p.onTargetChange}
              validation={p.targetValidation}
            />
            <EpsgField
              label="Vertical datum (optional)"
              placeholder="e.g. 5703"
              value={p.verticalEpsg}
              onChange={p.onVerticalChange}
              validation={p.verticalValidation}
            />
          </div>
          {p.targetEpsg ? (
            <p className="text-[10px] leading-relaxed text-yellow-500">
              {`Reprojection enabled — coordinates will be transformed from EPSG:${p.sourceEpsg || "?"} to EPSG:${p.targetEpsg}.`}
            </p>
          ) : (
            <p className="text-[10px] leading-relaxed text-muted-foreground">
              Vertical datum tags metadata only (no Z transform). Reproject transforms coordinates to a different CRS.
            </p>
          )}
        </div>
      )}
    </div>
  );
}
