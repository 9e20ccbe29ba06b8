#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are committed; run this again only after changing it. Each seed is
a small, valid input that reaches one path of its target (one command, one
table layout, one decoder), so the fuzzer starts from the formats rather
than from noise.
"""
import gzip
import io
import os
import struct
import tarfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def i32(v): return struct.pack("<i", v)
def u64(v): return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)
def crc(b): return zlib.crc32(b) & 0xFFFFFFFF


def frame(code, payload=b"", tag=1, extended=False):
    if extended or len(payload) > 0xFFFE:
        return bytes([code, tag]) + u16(0xFFFF) + u32(len(payload)) + payload + b"\xaa"
    return bytes([code, tag]) + u16(len(payload)) + payload + b"\xaa"


def metadata(nsamples=1000, freq=2440000000, rate=200000000, fmt=2, atten=12, monitor=1):
    return u64(nsamples) + u64(freq) + u32(rate) + u16(fmt) + u8(atten) + u8(monitor)


# ---- control_dispatch: request frames ------------------------------------------
def control_dispatch():
    t = "control_dispatch"
    B = 512
    seeds = {
        "rx_setup": frame(0x01, b"\x01\x0c"),
        "tx_setup": frame(0x02, i32(-2000) + i32(600)),
        "rx_start": frame(0x03, u64(0)),
        "tx_start": frame(0x04, u64(1) + u64(0) + u64(1000)),
        "tx_start_loop": frame(0x04, u64(1) + u64(5) + u64(0xFFFFFFFFFFFFFFFF)),
        "cancels": frame(0x05) + frame(0x06, tag=2) + frame(0x38, tag=3),
        "dio": frame(0x11, b"\x01") + frame(0x91, tag=2),
        "list": frame(0x28, u32(0)) + frame(0x28, u32(2), tag=2),
        "create": frame(0x29, u64(16) + metadata() + b"recording"),
        "delete": frame(0x2A, u64(2)),
        "rename": frame(0x2B, u64(0) + b"renamed file"),
        "set_metadata": frame(0x2C, u64(1) + metadata(fmt=5)),
        "truncate": frame(0x2D, u64(1) + u64(3) + u64(100)),
        "disk_info": frame(0x32),
        "info": frame(0x33, u64(0)) + frame(0x33, u64(1), tag=2),
        "read": frame(0x34, u64(0) + u64(2) + u32(4)),
        "write": frame(0x35, u64(1) + u64(7) + bytes(range(256)) * (2 * B // 256)),
        "write_extended": frame(0x35, u64(0) + u64(0) + b"\x5a" * B, extended=True),
        "file_fir": frame(0x36, u64(0)),
        "read_async": frame(0x37, u64(1) + u64(0) + u32(64)) + frame(0x38, tag=2),
        "host_happiness": frame(0x39, b"\x00") + frame(0x39, b"\x01", tag=2),
        "get_fir": frame(0x3C, b"\x00\x14"),
        "errors": frame(0x29, u64(1)) + frame(0xF3, tag=2) + frame(0x74, tag=3),
        "identity": frame(0xC0) + frame(0xE7, tag=2) + frame(0xE8, tag=3) + frame(0xEE, tag=4)
        + frame(0x8F, tag=5) + frame(0xFC, tag=6) + frame(0xA1, tag=7),
        "session": frame(0x29, u64(40) + metadata(nsamples=0) + b"take one")
        + frame(0x28, u32(0), tag=2)
        + frame(0x35, u64(3) + u64(1) + b"\x33" * B, tag=3)
        + frame(0x34, u64(3) + u64(1) + u32(1), tag=4)
        + frame(0x2D, u64(3) + u64(1) + u64(2), tag=5)
        + frame(0x33, u64(3), tag=6)
        + frame(0x2A, u64(3), tag=7),
        "junk_then_frame": b"\x00\xff\x13\x37" + frame(0x32),
    }
    for name, data in seeds.items():
        write(t, name, data)


# ---- mount: flag byte, FAT copies, data area --------------------------------------
FAT_MAGIC = 0x666B3A57


def fat_copy(generation, entries):
    body = u32(len(entries)) + u64(generation) + b"".join(u64(s) + u64(e) for s, e in entries)
    return u32(FAT_MAGIC) + u32(0) + u32(crc(body)) + body


def record(file_id, segments, name, meta):
    body = u32(len(name)) + u32(len(segments)) + u64(file_id) + meta
    body += b"".join(u64(s) + u64(e) for s, e in segments) + name
    return u32(FAT_MAGIC) + u32(crc(body)) + body


def mount_input(block, copies, records):
    """records: list of (block offset in the data area, bytes)."""
    start = 0x2000000 // block
    area = bytearray()
    for off, rec in records:
        end = (off + 1) * block
        if len(area) < end:
            area.extend(bytes(end - len(area)))
        area[off * block: off * block + len(rec)] = rec
    out = u8(0 if block == 512 else 1)
    for c in copies:
        out += u16(len(c)) + c
    return out + bytes(area), start


def mount():
    t = "mount"
    for block, tag in ((512, "512"), (4096, "4096")):
        start = 0x2000000 // block
        # As a disk is written: a file's id is the generation of the table
        # when it was created, so every id is below the table's generation.
        files = [
            (0, [(start + 100, start + 140)], b"first", metadata()),
            (1, [(start + 140, start + 150), (start + 200, start + 260)], b"second", metadata(fmt=1)),
            (5, [], b"empty", metadata(fmt=5)),
        ]
        recs = [(i, record(fid, segs, name, meta)) for i, (fid, segs, name, meta) in enumerate(files)]
        entries = [(start + i, start + i + 1) for i in range(len(files))]
        one = fat_copy(7, entries)
        older = fat_copy(6, entries[:2])
        newer = fat_copy(7, entries)
        # Each layout twice: through the whole mount (the target takes it
        # for an input whose CRC-32 is a multiple of 32; the data area is
        # padded until it is) and through the table steps.
        def whole(data):
            while crc(data) % 32 != 0:
                data += b"\x00"
            return data

        def steps(data):
            return data if crc(data) % 32 != 0 else data + b"\x00"

        layouts = {"copy0": [one, b""], "copy1": [b"", one], "both": [older, newer], "blank": [b"", b""]}
        for name, copies in layouts.items():
            data, _ = mount_input(block, copies, recs if name != "blank" else [])
            write(t, f"mount_{tag}_{name}", whole(data))
            write(t, f"steps_{tag}_{name}", steps(data))


# ---- launcher_commands: a host's stream to the launcher ---------------------------
def tar_of(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tf:
        for name, data, mode, kind in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            info.mode = mode
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tf.addfile(info)
            else:
                info.size = len(data)
                tf.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def gz(data):
    return gzip.compress(data, compresslevel=9, mtime=0)


def zelapp(payload, model=b"Tessiv30", application=22):
    h = b"ZELAPP\x00\x00" + u32(1) + u32(64) + model.ljust(16, b"\x00") + u64(len(payload))
    h += u32(crc(payload)) + u32(application)
    return h.ljust(64, b"\x00") + payload


PROGRAM = [("Tessiv30App", b"#!/bin/sh\nexit 0\n", 0o755, "file"), ("Tessiv30.bit.bin", b"bits", 0o644, "file")]


def upload(archive, tag=10):
    out = frame(0x60, u32(len(archive)) + u32(crc(archive)), tag=tag)
    for i in range(0, len(archive), 2048):
        out += frame(0x61, archive[i:i + 2048], tag=tag + 1)
    return out


def launcher_commands():
    t = "launcher_commands"
    archive = zelapp(gz(tar_of(PROGRAM)))
    seeds = {
        "features": frame(0xC0),
        "clock": frame(0x0F, u32(1700000000)),
        "identity": frame(0xE7) + frame(0xE8, tag=2) + frame(0xEE, tag=3) + frame(0xFA, tag=4)
        + frame(0xFB, tag=5) + frame(0xFC, tag=6),
        "friendly_name": frame(0x64, b"\x05") + frame(0x67, b"bench\x00", tag=2),
        "host_name": frame(0x64, b"\x02") + frame(0x7A, b"tessiv-lab\x00", tag=2),
        "network": frame(0x64, b"\x02") + frame(0x7C, u32(0) + u32(0x7F000002) + u32(0xFF000000) + u32(0), tag=2),
        "upload_and_run": upload(archive) + frame(0x63, tag=20) + frame(0x66, tag=21),
        "image": upload(b"firmware image bytes") + frame(0x64, b"\x00", tag=20) + frame(0x65, b"\x00", tag=21),
        "restart": frame(0xFF),
        "refused": frame(0xFE) + frame(0x61, b"x", tag=2) + frame(0x99, tag=3),
    }
    for name, data in seeds.items():
        write(t, name, data)


# ---- zelapp_archive: mode byte, then a payload (0) or a whole archive (1) ---------
def zelapp_archive():
    t = "zelapp_archive"
    payload = gz(tar_of(PROGRAM))
    write(t, "payload", b"\x00" + payload)
    write(t, "payload_with_directory",
          b"\x00" + gz(tar_of([("lib", b"", 0o755, "dir"), ("lib/data.bin", b"\x01\x02", 0o644, "file")] + PROGRAM)))
    write(t, "whole_archive", b"\x01" + zelapp(payload))
    write(t, "plain_tar", b"\x00" + tar_of(PROGRAM))


# ---- host_replies: selector byte, then a reply or message -------------------------
def host_replies():
    t = "host_replies"
    hdr = lambda code, n: bytes([code, 1]) + u16(n)
    features = u32(22) + u32(0x62010400) + u32(0x20240115) + u32(0x103000) + u32(0)
    features += b"Linux version 6.1 : StreamCask V1.30\x00"
    seeds = {
        0: hdr(0xC0, len(features)) + features,
        1: hdr(0xFC, 28) + b"".join(u32(v) for v in (0, 0x7F000002, 0xFF000000, 0, 0x7F000002, 0xFF000000, 0)),
        2: hdr(0xE7, 6) + b"bench\x00",
        3: hdr(0xE8, 4) + u32(0x1A2B),
        4: hdr(0x33, 50) + metadata() + u64(40) + u32(2) + u32(10) + u32(6) + b"first!",
        5: hdr(0x32, 20) + u64(134217728) + u64(1000) + u32(512),
        6: hdr(0x3C, 84) + b"".join(u32(i * 3) for i in range(20)) + struct.pack("<f", 0.25),
        7: hdr(0x28, 24) + u32(3) + u32(2) + u64(5) + u64(6),
        8: hdr(0x33, 24) + metadata(),
        9: u32(0x11000001) + b"\x01\x02\x03\x04",
        10: u32(0x10000002) + bytes(8),
        11: u32(0xC100000A) + u64(9) + u64(1) + u64(2) + u64(3) + u64(4),
        12: u32(0xC2000000 | 384) + bytes(1536),
        13: u32(0xC3000001) + b"\x11\x00\x00\x00",
        14: frame(0x32, u64(1) + u64(2) + u32(512)) + frame(0x7F, tag=2),
        15: u32(0x41565354) + u16(1) + u16(1) + u32(0x1A2B) + u32(22) + b"Tessiv30".ljust(16, b"\x00")
        + b"bench".ljust(256, b"\x00"),
    }
    for sel, data in seeds.items():
        write(t, f"decoder_{sel:02d}", bytes([sel]) + data)


# ---- data_pack: a plug-in file with its pack -----------------------------------------
def data_pack():
    t = "data_pack"
    def pack(files):
        data = b"".join(b for _, b in files)
        directory = b"".join(u32(len(b)) + n.ljust(60, b"\x00") for n, b in files)
        return data + directory + u32(len(files)) + u32(0x5EEDBEE5)
    library = b"\x7fELF" + bytes(60)
    write(t, "two_files", library + pack([(b"Tessiv30_StreamCask.zelapp", b"ZELAPP" + bytes(100)),
                                          (b"streamcask.rcc", b"qres" + bytes(40))]))
    write(t, "empty_pack", library + pack([]))
    write(t, "long_name", pack([(b"n" * 60, b"x" * 10)]))
    write(t, "same_name_twice", pack([(b"a", b"1"), (b"a", b"22")]))
    # Damaged resource files: an empty entry, and a good header whose tree,
    # payload and names offsets lie past the entry's 64 bytes.
    archive = (b"Tessiv30_StreamCask.zelapp", b"ZELAPP" + bytes(100))
    write(t, "rcc_empty", library + pack([archive, (b"streamcask.rcc", b"")]))
    past = b"qres" + struct.pack(">IIIII", 3, 0x1000, 0x2000, 0x3000, 0)
    write(t, "rcc_offsets_past", library + pack([archive, (b"streamcask.rcc", past.ljust(64, b"\x00"))]))
    # A small good one: root folder, one folder "d", one file "d/f" of 3 bytes.
    names = b"".join(struct.pack(">HI", len(n), h) + n.encode("utf-16-be") for n, h in (("d", 0x64), ("f", 0x66)))
    payload = struct.pack(">I", 3) + b"abc"
    def node(name, flags, a, b):
        return struct.pack(">IH", name, flags) + (struct.pack(">II", a, b) if flags & 2 else struct.pack(">HHI", 0, 1, b)) + bytes(8)
    tree = node(0, 2, 1, 1) + node(0, 2, 1, 2) + node(8, 0, 0, 0)
    head = 24
    rcc = b"qres" + struct.pack(">IIIII", 3, head + len(payload) + len(names), head, head + len(payload), 0) + payload + names + tree
    write(t, "rcc_small", library + pack([archive, (b"streamcask.rcc", rcc)]))


# ---- help_server: one connection's bytes -----------------------------------------
def help_server():
    t = "help_server"
    def get(path, extra=b""):
        return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"
    seeds = {
        "guide": get(b"/docs/streamcask.html"),
        "image": get(b"/docs/gui1.svg"),
        "nested": get(b"/docs/sub/style.css"),
        "escape": get(b"/docs/../StreamCask.qml"),
        "escape_encoded": get(b"/docs/%2e%2e/StreamCask.qml"),
        "nul": get(b"/docs/streamcask.html%00.svg"),
        "missing": get(b"/docs/nothing.html"),
        "elsewhere": get(b"/"),
        "two_requests": get(b"/docs/LICENSE") + get(b"/docs/gui1.svg", b"Connection: close\r\n"),
        "range": get(b"/docs/streamcask.html", b"Range: bytes=5-20\r\n"),
        "post": b"POST /docs/streamcask.html HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
    }
    for name, data in seeds.items():
        write(t, name, data)


if __name__ == "__main__":
    data_pack()
    help_server()
    control_dispatch()
    mount()
    launcher_commands()
    zelapp_archive()
    host_replies()
