#!/usr/bin/env python3
"""Lists the files of an instrument's disk image, written from
device/storage/FORMAT.md alone (it shares no code with the device program).

    fs_reader.py IMAGE BLOCK_SIZE

One line per file, in id order:
    ID NAME_HEX NSAMPLES FREQ SAMPLE_RATE FORMAT ATTEN MONITOR_IN EXTENTS
with EXTENTS as start-end pairs joined by commas ("-" for none). Exit
status 0 when the disk mounts (also empty), 3 when it would be left read
only (no valid table on a disk that holds data, or nothing loadable), 2 for
bad arguments.
"""
import struct
import sys
import zlib

MAGIC = 0x666B3A57
MAX_ENTRIES = 0xFFFFE
COPY_BYTES = 16 << 20
AREA_BYTES = 2 * COPY_BYTES
RECORD_HEADER = 48


class Disk:
    def __init__(self, path, block_size):
        self.f = open(path, "rb")
        self.f.seek(0, 2)
        self.block_size = block_size
        self.blocks = self.f.tell() // block_size

    def read(self, start, count):
        """Blocks [start, start + count); a sparse image's unwritten tail reads as zeros."""
        self.f.seek(start * self.block_size)
        data = self.f.read(count * self.block_size)
        return data + bytes(count * self.block_size - len(data))


def table_of(copy):
    """(generation, entries) of one table copy; generation 0 when invalid."""
    magic, _reserved, crc, count, generation = struct.unpack_from("<IIIIQ", copy, 0)
    if magic != MAGIC or count > MAX_ENTRIES or 24 + 16 * count > len(copy):
        return 0, []
    if zlib.crc32(copy[12:24 + 16 * count]) != crc:
        return 0, []
    entries = [struct.unpack_from("<QQ", copy, 24 + 16 * i) for i in range(count)]
    return generation, entries


class Space:
    """The data area's reserved blocks, as a sorted list of [start, end)."""

    def __init__(self, first, end):
        self.first, self.end, self.used = first, end, []

    def free(self, s, e):
        if not (self.first <= s < e <= self.end):
            return False
        return all(e <= a or b <= s for a, b in self.used)

    def take(self, s, e):
        self.used.append((s, e))

    def give_back(self, ranges):
        for r in ranges:
            self.used.remove(r)


def record_of(disk, s, e, generation, previous_id, space):
    """The file a table entry points at, or None when its record is bad."""
    if e <= s or s == 0 or e > disk.blocks or not space.free(s, e):
        return None
    raw = disk.read(s, e - s)
    magic, crc, name_length, segment_count, file_id = struct.unpack_from("<IIIIQ", raw, 0)
    size = RECORD_HEADER + 16 * segment_count + name_length
    if magic != MAGIC or size > len(raw) or zlib.crc32(raw[8:size]) != crc:
        return None
    if file_id >= generation or (previous_id is not None and file_id <= previous_id):
        return None
    meta = struct.unpack_from("<QQIHBB", raw, 24)
    extents = [struct.unpack_from("<QQ", raw, RECORD_HEADER + 16 * k) for k in range(segment_count)]
    name = raw[RECORD_HEADER + 16 * segment_count:size]
    taken = [(s, e)]
    space.take(s, e)
    for a, b in extents:
        if b <= a or not space.free(a, b):
            space.give_back(taken)
            return None
        space.take(a, b)
        taken.append((a, b))
    return {"id": file_id, "name": name, "meta": meta, "extents": extents}


def load(disk, entries, generation, strict):
    """The files of one table, or None when a strict load meets a bad record."""
    space = Space(AREA_BYTES // disk.block_size, disk.blocks)
    files = []
    for s, e in entries:
        f = record_of(disk, s, e, generation, files[-1]["id"] if files else None, space)
        if f is None:
            if strict:
                return None
            continue
        files.append(f)
    return files


def mount(disk):
    area = disk.read(0, AREA_BYTES // disk.block_size)
    tables = [table_of(area[:COPY_BYTES]), table_of(area[COPY_BYTES:])]
    valid = [c for c in (0, 1) if tables[c][0] != 0]
    if not valid:
        if area.count(0) == len(area) or area.count(0xFF) == len(area):
            return []
        return None
    if len(valid) == 1:
        generation, entries = tables[valid[0]]
        return load(disk, entries, generation, False)
    newer = 1 if tables[1][0] > tables[0][0] else 0
    for copy, strict in ((newer, True), (1 - newer, True), (newer, False)):
        files = load(disk, tables[copy][1], tables[copy][0], strict)
        if files is not None:
            return files
    return None


def main(argv):
    if len(argv) != 3 or argv[2] not in ("512", "4096"):
        print("usage: fs_reader.py IMAGE 512|4096", file=sys.stderr)
        return 2
    files = mount(Disk(argv[1], int(argv[2])))
    if files is None:
        print("read only")
        return 3
    for f in files:
        extents = ",".join(f"{a}-{b}" for a, b in f["extents"]) or "-"
        meta = " ".join(str(v) for v in f["meta"])
        print(f"{f['id']} {f['name'].hex() or '-'} {meta} {extents}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
