#!/usr/bin/env python3
"""Where the bytes of a COPC file go: walks the hierarchy, reads each node's
layered LAZ chunk header (first raw record, record count, one size per layer)
(for a plain layered LAZ file, its first chunk only)
and prints the bytes per layer summed over all chunks, per point and as a share
of the file, then the same split by octree level. Figures only.

Usage: bench/chunk_layers.py FILE.copc.laz [--levels]
"""
import struct
import sys

POINT14_LAYERS = ["xy", "z", "class", "flags", "intensity", "scan_angle", "user_data",
                  "point_source", "gps_time"]


def read_vlrs(data):
    header_size = struct.unpack_from("<H", data, 94)[0]
    count = struct.unpack_from("<I", data, 100)[0]
    at = header_size
    vlrs = []
    for _ in range(count):
        user = data[at + 2:at + 18].rstrip(b"\0").decode("ascii", "replace")
        record, length = struct.unpack_from("<HH", data, at + 18)
        vlrs.append((user, record, at + 54, length))
        at += 54 + length
    return vlrs


def layer_names(data, vlrs):
    for user, record, at, _ in vlrs:
        if user == "laszip encoded" and record == 22204:
            items = struct.unpack_from("<H", data, at + 32)[0]
            names = []
            for i in range(items):
                kind, size, _ = struct.unpack_from("<HHH", data, at + 34 + 6 * i)
                if kind == 10:
                    names += POINT14_LAYERS
                elif kind == 11:
                    names.append("rgb")
                elif kind == 12:
                    names += ["rgb", "nir"]
                elif kind == 13:
                    names.append("wavepacket")
                elif kind == 14:
                    names += ["extra%d_%d" % (i, b) for b in range(size)]
            return names
    raise SystemExit("no LAZ items record")


def nodes(data, vlrs):
    for user, record, at, _ in vlrs:
        if user == "copc" and record == 1:
            root_offset, root_size = struct.unpack_from("<QQ", data, at + 40)
            break
    else:
        # Plain layered LAZ: its first chunk, after the chunk table offset.
        start = struct.unpack_from("<I", data, 96)[0] + 8
        record_length = struct.unpack_from("<H", data, 105)[0]
        count = struct.unpack_from("<I", data, start + record_length)[0]
        yield 0, start, None, count
        return
    pages = [(root_offset, root_size)]
    while pages:
        offset, size = pages.pop()
        for e in range(size // 32):
            d, x, y, z, off, nbytes, npts = struct.unpack_from("<iiiiQii", data, offset + 32 * e)
            if npts == -1:
                pages.append((off, nbytes))
            elif npts > 0:
                yield d, off, nbytes, npts


def main():
    path = sys.argv[1]
    data = open(path, "rb").read()
    vlrs = read_vlrs(data)
    record_length = struct.unpack_from("<H", data, 105)[0]
    names = layer_names(data, vlrs)
    totals = {}
    per_level = {}
    points = 0
    chunks = 0

    def add(table, key, value):
        table[key] = table.get(key, 0) + value

    for level, off, nbytes, npts in nodes(data, vlrs):
        chunks += 1
        points += npts
        at = off + record_length + 4
        sizes = struct.unpack_from("<%dI" % len(names), data, at)
        head = record_length + 4 + 4 * len(names)
        lv = per_level.setdefault(level, {"points": 0, "chunks": 0, "bytes": 0})
        lv["points"] += npts
        lv["chunks"] += 1
        lv["bytes"] += nbytes if nbytes is not None else head + sum(sizes)
        add(totals, "chunk_head", head)
        add(lv, "chunk_head", head)
        for name, s in zip(names, sizes):
            add(totals, name, s)
            add(lv, name, s)
    size = len(data)
    print("%s: %d bytes, %d points, %d chunks, %.2f bytes/point" %
          (path, size, points, chunks, size / max(points, 1)))
    print("%-14s %12s %8s %7s" % ("layer", "bytes", "B/point", "share"))
    for name in ["chunk_head"] + names:
        v = totals.get(name, 0)
        print("%-14s %12d %8.3f %6.1f%%" % (name, v, v / max(points, 1), 100.0 * v / size))
    if "--levels" in sys.argv:
        print()
        cols = ["chunk_head"] + names
        print("%-5s %9s %7s %7s " % ("level", "points", "chunks", "B/pt") +
              " ".join("%9s" % c[:9] for c in cols))
        for level in sorted(per_level):
            lv = per_level[level]
            n = max(lv["points"], 1)
            print("%-5d %9d %7d %7.2f " % (level, lv["points"], lv["chunks"], lv["bytes"] / n) +
                  " ".join("%9.3f" % (lv.get(c, 0) / n) for c in cols))


if __name__ == "__main__":
    main()
