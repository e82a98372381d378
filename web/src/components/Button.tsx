import type { ButtonHTMLAttributes } from "react";
import { cn } from "../cn";

type Variant = "default" | "ghost";

// The keyboard focus ring stands 2px off the button, so the dark page shows
// between the two; on the yellow button it is drawn in the text colour, which
// stands out from both the button and the page.
const VARIANTS: Record<Variant, string> = {
  default: "bg-primary text-primary-foreground shadow-xs hover:bg-primary/90 focus-visible:ring-foreground",
  ghost: "bg-transparent hover:bg-accent hover:text-accent-foreground focus-visible:ring-ring",
};

export function Button({
  variant = "default",
  className,
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant }) {
  return (
    <button
      type="button"
      className={cn(
        "inline-flex h-8 items-center justify-center gap-1.5 rounded-md px-3 text-xs font-medium whitespace-nowrap transition-colors outline-none",
        "focus-visible:ring-2 focus-visible:ring-offset-2 focus-visible:ring-offset-background",
        "disabled:pointer-events-none disabled:opacity-50",
        VARIANTS[variant],
        className,
      )}
      {...props}
    />
  );
}
