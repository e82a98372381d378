import { ConverterPanel } from "./ConverterPanel";

export function AppLayout() {
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      {/* The header moves the window: the host's page script acts on this mark. */}
      <header
        data-vesko-drag-region
        className="flex shrink-0 items-center justify-between border-b px-4 py-2"
      >
        <h1 className="text-sm font-semibold">Tervanolix Desktop</h1>
        <span className="text-[10px] text-muted-foreground">v0.1</span>
      </header>
      <main className="min-h-0 flex-1">
        <ConverterPanel />
      </main>
    </div>
  );
}
