import { describe, expect, it } from "vitest";
import { formatBytes, formatPoints } from "./format";

describe("number formats", () => {
  it.each([
    [0, "—", "—"],
    [999, "999 B", "999"],
    [1000, "1000 B", "1.0K"],
    [1280, "1.3 KB", "1.3K"],
    [999999, "976.6 KB", "1000.0K"],
    [1048575, "1024.0 KB", "1.05M"],
    [1048576, "1.0 MB", "1.05M"],
    [2345678, "2.2 MB", "2.35M"],
    [1073741824, "1.00 GB", "1073.74M"],
  ])("%d gives %s and %s", (n, bytes, points) => {
    expect(formatBytes(n)).toBe(bytes);
    expect(formatPoints(n)).toBe(points);
  });

  it("rounds exact ties up at every unit", () => {
    expect(formatBytes(1024 * 1024 * 1.25)).toBe("1.3 MB");
    expect(formatBytes(1024 ** 3 * 1.125)).toBe("1.13 GB");
    expect(formatPoints(1250)).toBe("1.3K");
    expect(formatPoints(1_125_000)).toBe("1.13M");
  });
});
