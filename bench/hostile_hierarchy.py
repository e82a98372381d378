#!/usr/bin/env python3
"""Damaged copies of a COPC file for hierarchy_bench.sh.

  pages N IN OUT   the root page also lists N child pages inside an appended
                   block of N zero-count entries: page j starts 32*j bytes after
                   the block's start and runs to its end, so each page overlaps
                   every other (read naively, N*N/2 entries).
  shift-root IN OUT  the root entry's offset set to the offset of another chunk
                   (its size and count left as they were): the first after it in
                   the file that holds at least as many points in no more bytes,
                   so that the root's points decode from it: two entries on one
                   chunk.

IN must be a LAS 1.4 COPC file that ends with its last EVLR (as the writer of
this project leaves it). The new root page of `pages` goes into an EVLR appended
at the end, which the reader takes over the old one.
"""
import struct
import sys

ENTRY = struct.Struct("<iiiiQii")


def records(data, first, count, extended):
    """(record id, user id, header position, data position, data length) per record."""
    out, at = [], first
    head = 60 if extended else 54
    for _ in range(count):
        user = data[at + 2 : at + 18].rstrip(b"\0").decode("latin-1").lower()
        rid = struct.unpack_from("<H", data, at + 18)[0]
        length = struct.unpack_from("<Q" if extended else "<H", data, at + 20)[0]
        out.append((rid, user, at, at + head, length))
        at += head + length
    return out, at


def layout(data):
    header_size = struct.unpack_from("<H", data, 94)[0]
    vlr_count = struct.unpack_from("<I", data, 100)[0]
    evlr_start, evlr_count = struct.unpack_from("<QI", data, 235)
    vlrs, _ = records(data, header_size, vlr_count, False)
    evlrs, end = records(data, evlr_start, evlr_count, True)
    info = [r for r in vlrs + evlrs if r[1] == "copc" and r[0] == 1][-1]
    hier = [r for r in vlrs + evlrs if r[1] == "copc" and r[0] == 1000][-1]
    return info, hier, end


def root_entries(data, info, hier):
    size = struct.unpack_from("<Q", data, info[3] + 48)[0]
    return [ENTRY.unpack_from(data, hier[3] + 32 * i) for i in range(size // 32)]


def pages(n, data):
    info, hier, end = layout(data)
    if end != len(data):
        sys.exit("the file does not end with its last EVLR")
    entries = root_entries(data, info, hier)
    root_at = len(data) + 60
    block_at = root_at + 32 * (len(entries) + n)
    root = b"".join(ENTRY.pack(*e) for e in entries)
    root += b"".join(ENTRY.pack(0, 0, 0, 0, block_at + 32 * j, 32 * (n - j), -1) for j in range(n))
    block = b"".join(ENTRY.pack(30, j, 0, 0, 0, 0, 0) for j in range(n))
    payload = root + block
    evlr = struct.pack("<H16sHQ32s", 0, b"copc", 1000, len(payload), b"EPT Hierarchy")
    out = bytearray(data) + evlr + payload
    struct.pack_into("<I", out, 243, struct.unpack_from("<I", out, 243)[0] + 1)
    struct.pack_into("<QQ", out, info[3] + 40, root_at, len(root))
    return out


def shift_root(data):
    info, hier, _ = layout(data)
    entries = root_entries(data, info, hier)
    i = next(k for k, e in enumerate(entries) if e[:4] == (0, 0, 0, 0))
    _, _, _, _, root_offset, root_size, root_count = entries[i]
    following = min(
        e[4] for e in entries if e[4] > root_offset and e[6] >= root_count and e[5] <= root_size
    )
    out = bytearray(data)
    struct.pack_into("<Q", out, hier[3] + 32 * i + 16, following)
    return out


def main(argv):
    if len(argv) == 5 and argv[1] == "pages":
        make, (src, dst) = (lambda d: pages(int(argv[2]), d)), argv[3:]
    elif len(argv) == 4 and argv[1] == "shift-root":
        make, (src, dst) = shift_root, argv[2:]
    else:
        sys.exit(__doc__)
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as f:
        f.write(make(data))


if __name__ == "__main__":
    main(sys.argv)
