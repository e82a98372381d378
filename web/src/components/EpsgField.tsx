import { Check, X } from "lucide-react";
import { useId } from "react";
import { cn } from "../cn";
import { digitsOnly, type EpsgFieldValidation } from "../converter";

export interface EpsgFieldProps {
  label: string;
  value: string;
  onChange: (digits: string) => void;
  validation: EpsgFieldValidation | null;
  placeholder?: string;
  tag?: string;
}

export function EpsgField({ label, value, onChange, validation, placeholder, tag }: EpsgFieldProps) {
  const id = useId();
  const valid = value !== "" && validation?.valid === true;
  const invalid = value !== "" && validation?.valid === false;
  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-1.5">
        <label htmlFor={id} className="text-xs text-muted-foreground">
          {label}
        </label>
        {tag && (
          <span className="rounded-[0.25rem] bg-secondary px-1.5 py-0.5 text-[10px] text-muted-foreground">{tag}</span>
        )}
      </div>
      <div className="relative">
        <input
          id={id}
          type="text"
          inputMode="numeric"
          value={value}
          placeholder={placeholder ?? "EPSG code"}
          onChange={(e) => onChange(digitsOnly(e.target.value))}
          className={cn(
            "w-full rounded-md border bg-background px-2.5 py-1.5 text-xs outline-none transition-colors placeholder:text-muted-foreground/50",
            valid && "border-emerald-500/50",
            invalid && "border-destructive/50",
            !valid && !invalid && "border-border focus:border-primary",
          )}
        />
        {valid && (
          <Check aria-label="valid" className="absolute top-1/2 right-2 size-3.5 -translate-y-1/2 text-emerald-500" />
        )}
        {invalid && (
          <X aria-label="invalid" className="absolute top-1/2 right-2 size-3.5 -translate-y-1/2 text-destructive" />
        )}
      </div>
      {valid && validation?.name && <p className="truncate text-[10px] text-emerald-500">{validation.name}</p>}
      {invalid && <p className="text-[10px] text-destructive">Unknown EPSG code</p>}
    </div>
  );
}
