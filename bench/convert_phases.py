#!/usr/bin/env python3
"""Where a conversion's time goes: runs `tervanolix invoke convert_file` once per
binary on the same input, one after the other, and prints wall and CPU seconds,
peak resident memory, and the seconds of the bounds scan, the write step and the
verification, taken from the arrival of their progress events; the peak memory
of the scan and of the write step come from sampling the process's VmRSS, and the
write step's CPU use (per cent of one core) from the process's CPU time read as
its first and last events arrive.
Figures only: nothing here passes or fails.

Usage: bench/convert_phases.py [--rounds N] INPUT.laz LABEL=TERVANOLIX [LABEL=TERVANOLIX ...]
  e.g. bench/convert_phases.py --rounds 3 tile.laz new=build/release/bin/tervanolix \\
         main=/path/to/landed/bin/tervanolix
With --rounds N the binaries take turns N times (the machine is shared and noisy:
interleaved runs see the same load) and each one's medians close the table.
Make inputs with convert_bench_input (see bench/convert_bench.sh).
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def child(pid):
    """The converting process under /usr/bin/time."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            found = children.read().split()
            return int(found[0]) if found else pid
    except OSError:
        return pid


def cpu_seconds(pid):
    """CPU time the process has used so far, all its threads together."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def run(binary, source, output):
    if os.path.exists(output):
        os.remove(output)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    args = json.dumps({"inputPath": source, "outputPath": output})
    # Peak memory of this run alone (the children's figure is a maximum over all).
    peak_file = output + ".peak"
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file, binary, "invoke",
                             "convert_file", args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    marks = {}
    cpu_at = {}
    peaks = {"scan": 0, "write": 0}

    def sample():
        while proc.poll() is None:
            try:
                with open(f"/proc/{child(proc.pid)}/status") as status:
                    for line in status:
                        if line.startswith("VmRSS"):
                            phase = "write" if "write" in marks else "scan"
                            peaks[phase] = max(peaks[phase], int(line.split()[1]) // 1024)
            except OSError:
                pass
            time.sleep(0.05)

    threading.Thread(target=sample, daemon=True).start()
    last = ""
    for line in proc.stdout:
        now = time.monotonic() - start
        last = line
        for key, text in (("scan", "Scanning"), ("write", "Writing COPC"),
                          ("done", "Conversion complete")):
            if text in line and key not in marks:
                marks[key] = now
                cpu_at[key] = cpu_seconds(child(proc.pid))
    proc.wait()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if '"result"' not in last or not all(k in marks for k in ("scan", "write", "done")):
        sys.exit(f"conversion by {binary} failed: {last.strip()[:300]}")
    return {
        "wall": wall,
        "cpu": cpu,
        "rss": int(open(peak_file).read().split()[-1]) / 1024,
        "scan": marks["write"] - marks["scan"],
        "write": marks["done"] - marks["write"],
        "verify": wall - marks["done"],
        "scan_rss": peaks["scan"],
        "write_rss": peaks["write"],
        # The write step's CPU use in per cent of one core.
        "write_cpu%": (100 * (cpu_at["done"] - cpu_at["write"]) / (marks["done"] - marks["write"])
                       if cpu_at.get("write") is not None and cpu_at.get("done") is not None
                       else 0),
    }


def main():
    args = sys.argv[1:]
    rounds = 1
    if len(args) >= 2 and args[0] == "--rounds":
        rounds = max(1, int(args[1]))
        args = args[2:]
    if len(args) < 2:
        sys.exit(__doc__)
    source = os.path.abspath(args[0])
    builds = [arg.split("=", 1) for arg in args[1:]]
    columns = ("wall", "cpu", "rss", "scan", "write", "verify", "scan_rss", "write_rss",
               "write_cpu%")
    print(f"{'build':<8}" + "".join(f"{c:>11}" for c in columns) + "   (seconds, MiB, %)")
    runs = {label: [] for label, _ in builds}
    with tempfile.TemporaryDirectory() as work:
        for _ in range(rounds):
            for label, binary in builds:
                row = run(os.path.abspath(binary), source, os.path.join(work, "out.copc.laz"))
                runs[label].append(row)
                print(f"{label:<8}" + "".join(f"{row[c]:>11.2f}" for c in columns), flush=True)
    rows = [{c: statistics.median(r[c] for r in runs[label]) for c in columns}
            for label, _ in builds]
    if rounds > 1:
        print("medians")
        for (label, _), row in zip(builds, rows):
            print(f"{label:<8}" + "".join(f"{row[c]:>11.2f}" for c in columns))
    if len(rows) > 1:
        base = rows[-1]
        for (label, _), row in zip(builds[:-1], rows[:-1]):
            ratios = "".join(f"{row[c] / base[c] if base[c] else 0:>11.2f}" for c in columns)
            print(f"{label + '/' + builds[-1][0]:<8}" + ratios)


if __name__ == "__main__":
    main()
