#!/usr/bin/env python3
"""Writes examples/sample-firmware.qvx, the sample firmware file for trying
the programs against the simulated device.

An Intel HEX file with CR LF line ends, as real firmware files have: an
extended linear address record, then 16-byte data records over the whole
update range (pages 0-223, flash offsets 0x0000-0xDFFF), then the
end-of-file record. The bytes are pseudo-random from a fixed seed, so every
page differs from every other and none is left at 0xFF (the erased state):
a page that was never written or never read back cannot pass for one that
was.
"""
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "sample-firmware.qvx")
PAGE_SIZE = 256
PAGES = 224


def record(rtype, address, data):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()


def main():
    rng = random.Random(3000)
    image = bytes(rng.randrange(256) for _ in range(PAGES * PAGE_SIZE))
    pages = [image[p * PAGE_SIZE:(p + 1) * PAGE_SIZE] for p in range(PAGES)]
    assert len(set(pages)) == PAGES, "two pages alike"
    assert all(page != b"\xff" * PAGE_SIZE for page in pages), "a page left erased"

    lines = [record(0x04, 0, [0x00, 0x00])]
    for address in range(0, len(image), 16):
        lines.append(record(0x00, address, image[address:address + 16]))
    lines.append(":00000001FF")
    with open(OUT, "w", newline="") as f:
        f.write("".join(line + "\r\n" for line in lines))


if __name__ == "__main__":
    main()
