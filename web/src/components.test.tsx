import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CrsSettingsCard, type CrsSettingsCardProps } from "./components/CrsSettingsCard";
import { ConverterPanel, droppedPaths } from "./components/ConverterPanel";
import { EpsgField } from "./components/EpsgField";
import { FileEntryCard } from "./components/FileEntryCard";
import { type Backend, DROP_WITHOUT_PATHS, type FileEntry } from "./converter";

afterEach(cleanup);

const entry = (over: Partial<FileEntry>): FileEntry => ({
  id: "1",
  path: "C:\\scans\\site.las",
  name: "site.las",
  size: 0,
  status: "pending",
  percent: 0,
  pointsProcessed: 0,
  totalPoints: 0,
  ...over,
});

describe("file card", () => {
  it("a validating card offers Cancel, an empty bar, Processing... and 0%, and no size", () => {
    const onCancel = vi.fn();
    const { container } = render(<FileEntryCard entry={entry({ status: "validating" })} onRemove={vi.fn()} onCancel={onCancel} />);
    expect(screen.getByText("Processing...")).toBeTruthy();
    expect(screen.getByText("0%")).toBeTruthy();
    expect(screen.queryByTitle("Remove")).toBeNull();
    expect(screen.getByRole("progressbar").style.width).toBe("0%");
    expect(container.textContent).not.toContain("B");
    fireEvent.click(screen.getByTitle("Cancel"));
    expect(onCancel).toHaveBeenCalledOnce();
  });

  it("shows counts while converting and the result line of each final status", () => {
    const { rerender, container } = render(
      <FileEntryCard
        entry={entry({ status: "converting", size: 1280, pointsProcessed: 1500, totalPoints: 0, percent: 40 })}
        onRemove={vi.fn()}
        onCancel={vi.fn()}
      />,
    );
    expect(screen.getByText("1.5K / — points")).toBeTruthy();
    expect(screen.getByText("1.3 KB")).toBeTruthy();
    expect(screen.getByText("40%")).toBeTruthy();

    const cases: Array<[Partial<FileEntry>, string]> = [
      [{ status: "done", outputPath: "C:\\scans\\site.copc.laz", message: "Conversion complete" }, "Saved to C:\\scans\\site.copc.laz"],
      [{ status: "done", message: "Conversion complete" }, ""],
      [{ status: "error", message: "Invalid file: laszip vlr not found" }, "Invalid file: laszip vlr not found"],
      [{ status: "cancelled", message: "Cancelled" }, "Cancelled"],
      [{ status: "pending", message: "Warning: No CRS information found. Output may not display correctly." }, "Warning: No CRS information found. Output may not display correctly."],
    ];
    for (const [over, line] of cases) {
      rerender(<FileEntryCard entry={entry(over)} onRemove={vi.fn()} onCancel={vi.fn()} />);
      expect(container.textContent).toBe(`site.las${line}`);
      expect(screen.getByTitle("Remove")).toBeTruthy();
    }
  });
});

describe("file card in the list", () => {
  it("scrolls itself into view when its conversion starts, once", () => {
    const scrolled: Element[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      const props = { onRemove: vi.fn(), onCancel: vi.fn() };
      const { rerender, container } = render(<FileEntryCard entry={entry({ status: "pending" })} {...props} />);
      expect(scrolled).toEqual([]);
      rerender(<FileEntryCard entry={entry({ status: "converting" })} {...props} />);
      expect(scrolled).toEqual([container.firstElementChild]);
      // Progress of the same conversion leaves the list where the user put it.
      rerender(<FileEntryCard entry={entry({ status: "converting", percent: 50, pointsProcessed: 9 })} {...props} />);
      rerender(<FileEntryCard entry={entry({ status: "done", outputPath: "C:\\scans\\site.copc.laz" })} {...props} />);
      expect(scrolled).toHaveLength(1);
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });
});

describe("CRS card", () => {
  const props = (over: Partial<CrsSettingsCardProps>): CrsSettingsCardProps => ({
    sourceEpsg: "",
    targetEpsg: "",
    verticalEpsg: "",
    onSourceChange: vi.fn(),
    onTargetChange: vi.fn(),
    onVerticalChange: vi.fn(),
    sourceValidation: null,
    targetValidation: null,
    verticalValidation: null,
    expanded: false,
    onToggleExpanded: vi.fn(),
    ...over,
  });

  it.each([
    [{}, "CRS Settings"],
    [{ sourceEpsg: "2230" }, "CRS SettingsOverride: 2230"],
    [{ sourceEpsg: "2230", targetEpsg: "4326", verticalEpsg: "5703" }, "CRS SettingsOverride: 2230 · Reproject to: 4326 · Vertical: 5703"],
    [{ targetEpsg: "4326" }, "CRS SettingsReproject to: 4326"],
  ])("closed with %j shows %s", (over, text) => {
    const { container } = render(<CrsSettingsCard {...props(over)} />);
    expect(container.textContent).toBe(text);
  });

  it("open shows the fields, the help text and the note for the reprojection", () => {
    const { container, rerender } = render(<CrsSettingsCard {...props({ expanded: true, sourceTag: "auto-detected" })} />);
    expect(container.textContent).not.toContain("Override:");
    expect(screen.getByText("auto-detected")).toBeTruthy();
    expect(screen.getByPlaceholderText("e.g. 2230")).toBeTruthy();
    expect(screen.getByPlaceholderText("Leave empty to skip")).toBeTruthy();
    expect(screen.getByPlaceholderText("e.g. 5703")).toBeTruthy();
    expect(
      screen.getByText(
        "Corrects the file's CRS metadata without changing coordinates. Use when the file has the wrong or missing EPSG code.",
      ),
    ).toBeTruthy();
    expect(
      screen.getByText(
        "Vertical datum tags metadata only (no Z transform). Reproject transforms coordinates to a different CRS.",
      ),
    ).toBeTruthy();
    rerender(<CrsSettingsCard {...props({ expanded: true, targetEpsg: "4326" })} />);
    expect(
      screen.getByText("Reprojection enabled — coordinates will be transformed from EPSG:? to EPSG:4326."),
    ).toBeTruthy();
  });
});

describe("EPSG field", () => {
  it.each([
    ["", { valid: false, name: null }, []],
    ["2230", null, []],
    ["2230", { valid: true, name: "NAD83 / California zone 6 (ftUS)" }, ["valid", "NAD83 / California zone 6 (ftUS)"]],
    ["9", { valid: false, name: null }, ["invalid", "Unknown EPSG code"]],
  ])("text %j with %j marks %j", (value, validation, marks) => {
    const { container } = render(<EpsgField label="Override CRS" value={value} onChange={vi.fn()} validation={validation} />);
    const labels = Array.from(container.querySelectorAll("[aria-label]")).map((e) => e.getAttribute("aria-label"));
    const lines = Array.from(container.querySelectorAll("p")).map((p) => p.textContent);
    expect([...labels, ...lines]).toEqual(marks);
  });

  it("passes on digits only and shows the default placeholder", () => {
    const onChange = vi.fn();
    render(<EpsgField label="X" value="" onChange={onChange} validation={null} />);
    fireEvent.change(screen.getByPlaceholderText("EPSG code"), { target: { value: "EPSG:2230" } });
    expect(onChange).toHaveBeenCalledWith("2230");
  });
});

describe("dropped files", () => {
  const transfer = (files: object[], uris = "") =>
    ({ files, getData: (t: string) => (t === "text/uri-list" ? uris : "") }) as unknown as DataTransfer;

  it("takes full paths from the files or from file URIs", () => {
    expect(droppedPaths(transfer([{ path: "/d/a.las" }]))).toEqual(["/d/a.las"]);
    expect(
      droppedPaths(transfer([{}], "file:///home/u/my%20scan.laz\r\n# comment\r\nfile:///C:/data/x.las\r\nhttp://x/y.las")),
    ).toEqual(["/home/u/my scan.laz", "C:\\data\\x.las"]);
    expect(droppedPaths(transfer([{}]))).toEqual([]);
    expect(droppedPaths(null)).toEqual([]);
  });
});

describe("drop on the panel", () => {
  // A back end that never answers: the drop alone decides what shows.
  const silent: Backend = {
    invoke: () => new Promise(() => {}),
    listen: () => new Promise(() => {}),
    pickFiles: () => new Promise(() => {}),
  };
  const drop = (data: object) => {
    render(<ConverterPanel backend={silent} />);
    fireEvent.drop(screen.getByRole("button", { name: /Drag & drop LAZ\/LAS files/ }), { dataTransfer: data });
  };

  it("files a browser hands over without paths bring the note to browse instead", () => {
    drop({ files: [{ name: "a.las" }], types: ["Files"], getData: () => "" });
    expect(screen.getByRole("status").textContent).toBe(DROP_WITHOUT_PATHS);
    expect(screen.getByText("Drag & drop LAZ/LAS files")).toBeTruthy();
  });

  it("a drop that adds none of its files says which and why", () => {
    drop({ files: [{ path: "/d/notes.txt" }, { path: "/d/scans" }], types: ["Files"], getData: () => "" });
    expect(screen.getByRole("status").textContent).toBe("Skipped notes.txt and scans: not .las or .laz files.");
    expect(screen.getByText("Drag & drop LAZ/LAS files")).toBeTruthy();
  });

  it("a drop of something other than files says nothing", () => {
    drop({ files: [], types: ["text/plain"], getData: () => "" });
    expect(screen.queryByRole("status")).toBeNull();
  });
});
