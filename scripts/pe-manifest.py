#!/usr/bin/env python3
"""Prints the application manifest embedded in a Windows program (its RT_MANIFEST resource, id 1).

    scripts/pe-manifest.py <program.exe>

Exits with 1 when the program has no such resource.
"""
import struct
import sys

RT_MANIFEST = 24


def main(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: not a PE program")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]  # the resource directory
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        sys.exit(f"{path}: address {rva:#x} lies in no section")

    if not resource_rva:
        sys.exit(f"{path}: no resources")
    base = offset(resource_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<12xHH", data, base + directory)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield name, target

    def find(directory, wanted):
        for name, target in entries(directory):
            if not name & 0x80000000 and name == wanted:
                return target
        return None

    manifests = find(0, RT_MANIFEST)
    first = find(manifests & 0x7FFFFFFF, 1) if manifests is not None else None
    if first is None:
        sys.exit(f"{path}: no application manifest (RT_MANIFEST 1)")
    language = next(entries(first & 0x7FFFFFFF))[1]
    rva, size = struct.unpack_from("<II", data, base + language)
    sys.stdout.write(data[offset(rva):offset(rva) + size].decode("utf-8"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
