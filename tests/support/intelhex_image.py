#!/usr/bin/env python3
"""An independent reading of a firmware file, by python-intelhex, for the
loader's cross-check (tst_hexcrosscheck).

    intelhex_image.py FILE SIZE OUT

Writes SIZE bytes to OUT, the file's data at their offsets and 0xFF
elsewhere, and exits 0. Exits 1 after printing "refused at line N: REASON"
(N is 0 when intelhex names no line) when intelhex refuses the file, and 2
when data lies at offset SIZE or beyond.
"""
import sys

from intelhex import HexReaderError, IntelHex


def main():
    path, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    image = IntelHex()
    try:
        # Universal line ends, as the loader reads them; Latin-1 so that every
        # byte of the file is one character, whatever it is.
        with open(path, "r", encoding="latin-1", newline=None) as f:
            image.loadhex(f)
    except HexReaderError as error:
        print("refused at line %d: %s" % (getattr(error, "line", 0) or 0, error))
        return 1
    if image.maxaddr() is not None and image.maxaddr() >= size:
        print("data at 0x%X, beyond the image" % image.maxaddr())
        return 2
    image.padding = 0xFF
    # tobinarray gives nothing for an image without data, not the padding.
    data = image.tobinarray(start=0, size=size).tobytes() if len(image) else b"\xff" * size
    with open(out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
