#!/usr/bin/env python3
"""Writes examples/sample-firmware.qvx, the sample firmware file for trying
the programs against the simulated device.

An Intel HEX file with CR LF line ends, as real firmware files have: 40 KiB
of code-like bytes from offset 0, a gap, a small table at 0xC000 placed
through an extended linear address record, and the end-of-file record.
"""
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sample-firmware.qvx")


def record(rtype, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()


def main():
    rng = random.Random(3000)
    lines = [record(0x04, 0, [0x00, 0x00])]
    for address in range(0x0000, 0xA000, 16):
        lines.append(record(0x00, address, [rng.randrange(256) for _ in range(16)]))
    lines.append(record(0x04, 0, [0x00, 0x00]))
    for address in range(0xC000, 0xC100, 32):
        lines.append(record(0x00, address, [(address >> 5) & 0xFF] * 32))
    lines.append(":00000001FF")
    with open(OUT, "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in lines))


if __name__ == "__main__":
    main()
