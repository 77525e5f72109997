#!/usr/bin/env python3
"""Writes the up-case table that exFAT volumes carry, as the C++ table the Linux build folds names by.

    scripts/exfat-upcase.py [apps/shell/src/util/exfat_upcase.inc]

An exFAT volume compares names through the up-case table stored on it; every formatter writes the same
default table (in its compressed form, checksum 0xE619D30D). The table is taken from a volume: the
script formats a small image file with mkfs.exfat (Debian's exfatprogs), finds the up-case table's
directory entry in the root folder, checks the stored bytes against the entry's checksum, expands the
compressed form to its 65,536 entries and writes the entries that are not the unit itself, in order.
Needs no root and touches nothing but a temporary file.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

DEFAULT_CHECKSUM = 0xE619D30D
UPCASE_ENTRY = 0x82
OUT = "apps/shell/src/util/exfat_upcase.inc"


def checksum(data):
    total = 0
    for byte in data:
        total = (((total & 1) << 31) | (total >> 1)) + byte
        total &= 0xFFFFFFFF
    return total


def format_image(path):
    mkfs = shutil.which("mkfs.exfat") or "/usr/sbin/mkfs.exfat"
    if not os.path.exists(mkfs):
        sys.exit("mkfs.exfat not found: apt-get install exfatprogs")
    with open(path, "wb") as f:
        f.truncate(8 * 1024 * 1024)
    subprocess.run([mkfs, path], check=True, stdout=subprocess.DEVNULL)


def read_upcase(image):
    boot = image[:512]
    if boot[3:11] != b"EXFAT   ":
        sys.exit("not an exFAT image")
    fat_offset, _, heap_offset, _, root_cluster = struct.unpack_from("<IIIII", boot, 80)
    sector = 1 << boot[108]
    cluster = sector << boot[109]

    def chain(first):
        n = first
        while 2 <= n < 0xFFFFFFF7:
            yield image[heap_offset * sector + (n - 2) * cluster:][:cluster]
            n = struct.unpack_from("<I", image, fat_offset * sector + 4 * n)[0]

    root = b"".join(chain(root_cluster))
    for at in range(0, len(root), 32):
        entry = root[at:at + 32]
        if entry[0] == 0:
            break
        if entry[0] != UPCASE_ENTRY:
            continue
        stored_sum = struct.unpack_from("<I", entry, 4)[0]
        first, length = struct.unpack_from("<IQ", entry, 20)
        data = b"".join(chain(first))[:length]
        if checksum(data) != stored_sum:
            sys.exit("the up-case table does not match its checksum")
        return data, stored_sum
    sys.exit("no up-case table in the root folder")


def expand(data):
    """The compressed form: a unit's upper case in order; 0xFFFF then N stands for N units mapped to
    themselves."""
    units = struct.unpack(f"<{len(data) // 2}H", data)
    table = []
    i = 0
    while i < len(units):
        if units[i] == 0xFFFF and i + 1 < len(units):
            table.extend(range(len(table), len(table) + units[i + 1]))
            i += 2
        else:
            table.append(units[i])
            i += 1
    table.extend(range(len(table), 0x10000))  # a table may stop early: the rest maps to itself
    if len(table) != 0x10000:
        sys.exit(f"the table expands to {len(table)} entries")
    return table


def main(out):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "volume.img")
        format_image(path)
        with open(path, "rb") as f:
            data, stored_sum = read_upcase(f.read())
    if stored_sum != DEFAULT_CHECKSUM:
        sys.exit(f"the formatter wrote a table other than the default (checksum {stored_sum:#010x})")
    table = expand(data)
    pairs = [(u, up) for u, up in enumerate(table) if up != u]
    lines = [
        "// The exFAT up-case table: each UTF-16 unit that an exFAT volume's default table (the one every",
        "// formatter writes, checksum 0xE619D30D) maps to another, with that unit, in order; every other of",
        f"// the 65,536 units maps to itself ({len(pairs)} entries here). Written by scripts/exfat-upcase.py from",
        "// a volume that mkfs.exfat (Debian's exfatprogs) formatted.",
    ]
    for i in range(0, len(pairs), 6):
        lines.append(" ".join(f"{{0x{u:04X}, 0x{up:04X}}}," for u, up in pairs[i:i + 6]))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{out}: {len(pairs)} units map to another of {len(table)}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else OUT)
