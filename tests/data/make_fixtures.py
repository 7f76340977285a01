#!/usr/bin/env python3
"""Writes the firmware-file fixtures beside this script.

Each file shows one behaviour of the loader; tst_hexloader says which.
Run it again after changing a fixture here, and commit both.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def record(rtype, address, data, mark=":"):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + bytes(data)
    check = (-sum(body)) & 0xFF
    return mark + (body + bytes([check])).hex().upper()


def data(address, values, mark=":"):
    return record(0x00, address, values, mark)


EOF_RECORD = ":00000001FF"
BLOCK = list(range(0x30, 0x40))  # 16 bytes


def write(name, lines, ending="\n"):
    # One character per byte, whatever the locale: some fixtures hold bytes
    # that are not text.
    with open(os.path.join(HERE, name), "w", newline="", encoding="latin-1") as f:
        f.write("".join(line + ending for line in lines))


def replaced(line, index, char):
    return line[:index] + char + line[index + 1:]


write("eof_before_last.hex", [data(0x0000, [1, 2, 3]), EOF_RECORD, data(0x0010, [4, 5, 6])])
write("no_eof.hex", [data(0x0000, [1, 2, 3]), data(0x0010, [4, 5, 6])])
write("segment.hex", [":020000021000EC", data(0x0010, [0xA1, 0xA2, 0xA3]), EOF_RECORD])
write("linear.hex", [":020000040001F9", data(0x0000, [0xB1, 0xB2]), EOF_RECORD])
write("block_0100.hex", [data(0x0100, BLOCK), EOF_RECORD])
write("block_0100_crlf.hex", [data(0x0100, BLOCK), EOF_RECORD], ending="\r\n")
write("block_0100_cr.hex", [data(0x0100, BLOCK), EOF_RECORD], ending="\r")
write("lowercase.hex", [data(0x0100, BLOCK).lower(), EOF_RECORD])
write("other_mark.hex", [data(0x0100, BLOCK, mark=";"), EOF_RECORD])
write("checksum_error.hex", [data(0x0000, [1, 2, 3]), data(0x0010, [4, 5, 6])[:-2] + "00",
                             data(0x0020, [7, 8, 9]), EOF_RECORD])
write("count_too_large.hex", [data(0x0000, [1, 2, 3]), ":0300300002337A", EOF_RECORD])
write("bad_pair.hex", [data(0x0000, [1, 2, 3]), ":03003000G1337A1E", EOF_RECORD])
write("odd_length.hex", [data(0x0000, [1, 2, 3]), data(0x0010, [4, 5, 6]) + "E", EOF_RECORD])
write("blank_line.hex", [data(0x0000, [1, 2, 3]), "", data(0x0010, [4, 5, 6]), EOF_RECORD])
write("short_line.hex", [data(0x0000, [1, 2, 3]), ":00000001F", EOF_RECORD])
# The image ends at 0x1E000: base 0x10000 + 0xE000 is its last entry.
write("out_of_image.hex", [":020000040001F9", data(0xDFFF, [0xC1, 0xC2]), data(0xE000, [0xD1, 0xD2]),
                           EOF_RECORD])
write("too_long.hex", [":FF000000" + "00" * 300, EOF_RECORD])
write("empty.hex", [])
# The address record's count says 3 or 1, not 2: the checksum or a fourth
# byte must not become part of the address.
write("segment_count_3.hex", [data(0x0000, [1, 2, 3]), record(0x02, 0x0000, [0x10, 0x00, 0x00]),
                              data(0x0010, [0xA1, 0xA2, 0xA3]), EOF_RECORD])
write("linear_count_1.hex", [data(0x0000, [1, 2, 3]), record(0x04, 0x0000, [0x01]),
                             data(0x0000, [0xB1, 0xB2]), EOF_RECORD])
# Control bytes inside a pair, which a message must show escaped.
write("tab_in_pair.hex", [data(0x0000, [1, 2, 3]), replaced(data(0x0010, [4, 5, 6]), 3, "\t"), EOF_RECORD])
write("nul_in_pair.hex", [data(0x0000, [1, 2, 3]), replaced(data(0x0010, [4, 5, 6]), 3, "\x00"), EOF_RECORD])
# Saved as "UTF-8 with BOM".
write("byte_order_mark.hex", ["\xef\xbb\xbf" + data(0x0100, BLOCK), EOF_RECORD])
# Nothing but the end-of-file record.
write("eof_only.hex", [EOF_RECORD])
# Page 0, pages 224-226 and page 256: an update writes only the first.
write("beyond_update.hex", [data(0x0000, [1, 2, 3]), data(0xE000, [0xE1]), data(0xE1FF, [0xE2, 0xE3]),
                            ":020000040001F9", data(0x0000, [0xF1]), EOF_RECORD])
# Page 0 and page 224 alone, the first page after those an update writes.
write("one_page_beyond.hex", [data(0x0000, [1, 2, 3]), data(0xE000, [0xE1]), EOF_RECORD])
# What may follow the end-of-file record: blank lines, or a broken record.
write("eof_then_blank.hex", [data(0x0000, [1, 2, 3]), EOF_RECORD, "", ""])
write("eof_then_checksum_error.hex", [data(0x0000, [1, 2, 3]), EOF_RECORD,
                                      data(0x0010, [4, 5, 6])[:-2] + "00"])
