#!/usr/bin/python3
"""Unpacks the uncompressed kernel (an ELF file) from an x86 bzImage whose
payload is xz-compressed, as Debian's kernels are.

Usage: extract-vmlinux.py VMLINUZ OUTPUT
"""
import lzma
import sys

XZ_MAGIC = b"\xfd7zXZ\x00"
ELF_MAGIC = b"\x7fELF"


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, output = sys.argv[1], sys.argv[2]
    try:
        with open(source, "rb") as f:
            image = f.read()
    except OSError as e:
        print(f"extract-vmlinux: {source}: {e.strerror}", file=sys.stderr)
        return 1
    start = image.find(XZ_MAGIC)
    while start >= 0:
        try:
            kernel = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(image[start:])
        except lzma.LZMAError:
            kernel = b""
        if kernel.startswith(ELF_MAGIC):
            try:
                with open(output, "wb") as f:
                    f.write(kernel)
            except OSError as e:
                print(f"extract-vmlinux: {output}: {e.strerror}", file=sys.stderr)
                return 1
            return 0
        start = image.find(XZ_MAGIC, start + 1)
    print(f"extract-vmlinux: {source}: no xz-compressed ELF kernel inside", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
