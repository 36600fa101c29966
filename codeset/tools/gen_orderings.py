#!/usr/bin/env python3
"""Generates codeset/ordering_data.cc, the built-in collation order values of
Unicode pages 0x00, 0x01, 0x02, 0x20 and 0x21.

Letters get the value of their base letter, accent and case, derived from
the character names of the Unicode character database (Debian's
unicode-data package, /usr/share/unicode/UnicodeData.txt); the letters
outside that rule (stroke and ligature letters, ordinals, eth, thorn, sharp
s, ...) and the controls, spaces, symbols and digits are given below.

Order value of a letter: 0x4000 + case * 0x1000 + accent * 0x80 + base * 4
+ sub, with case 0 capital and 3 small, base = letter index + 3.

Run it from the root of the tree:  python3 codeset/tools/gen_orderings.py
The output is committed; nothing reads the character database at build or
run time.
"""
import os
import re
import sys

UNICODE_DATA = "/usr/share/unicode/UnicodeData.txt"
UNDEFINED = 13

ACCENTS = {
    "CEDILLA": 1, "ACUTE": 2, "GRAVE": 3, "CIRCUMFLEX": 4, "TILDE": 5, "DIAERESIS": 6,
    "RING ABOVE": 7, "STROKE": 8, "CARON": 9, "MACRON": 10, "BREVE": 11, "DOT ABOVE": 12,
    "OGONEK": 13, "DOUBLE ACUTE": 14,
}
CAPITAL, SMALL = 0, 3


def letter(base, accent=0, case=CAPITAL, sub=0):
    """Order value of a letter; base is 'A'..'Z' or a number (29..31)."""
    b = ord(base) - ord("A") + 3 if isinstance(base, str) else base
    return 0x4000 + case * 0x1000 + accent * 0x80 + b * 4 + sub


def small(value):
    return value + 0x3000


# Symbols of page 0x00 by value.
SYMBOLS = {
    0x5F: 0x70, 0xAF: 0x72, 0xAD: 0x73, 0x2D: 0x74, 0x2C: 0x75, 0x3B: 0x76, 0x3A: 0x77,
    0x21: 0x78, 0x3F: 0x7A, 0x2F: 0x7C, 0x2E: 0x7E, 0xB7: 0x81, 0xB8: 0x82, 0x27: 0x84,
    0x22: 0x87, 0xAB: 0x8A, 0xBB: 0x8B, 0x28: 0x8C, 0x29: 0x8E, 0x5B: 0x90, 0x5D: 0x91,
    0x7B: 0x92, 0x7D: 0x93, 0xA7: 0x94, 0xB6: 0x95, 0xA9: 0x96, 0xAE: 0x97, 0x40: 0x99,
    0xA4: 0x9A, 0xA2: 0x9B, 0x24: 0x9C, 0xA3: 0x9D, 0xA5: 0x9E, 0x2A: 0x9F, 0x5C: 0xA0,
    0x26: 0xA1, 0x23: 0xA2, 0x25: 0xA3, 0x2B: 0xA5, 0xB1: 0xA7, 0xB4: 0xA8, 0x60: 0xA9,
    0x5E: 0xAB, 0xA8: 0xAE, 0x7E: 0xB0, 0xF7: 0xB2, 0xD7: 0xB3, 0x3C: 0xB5, 0x3D: 0xB7,
    0x3E: 0xB9, 0xAC: 0xBA, 0x7C: 0xBB, 0xA6: 0xBC, 0xB0: 0xBD, 0xB5: 0xBE, 0xA1: 0xD9,
    0xBF: 0xDB,
}

# Letters outside the name rule: code -> (value, expansion or 0).
EXCEPTIONS = {
    0x00AA: (0x708C, 0), 0x00BA: (0x70C4, 0),
    0x00D0: (0x4019, 0), 0x00F0: (0x7019, 0),
    0x00DE: (0x4074, 0), 0x00FE: (0x7074, 0),
    0x00DF: (0x7054, 0x7054),
    0x00C6: (0x400C, 0x401C), 0x00E6: (0x700C, 0x701C),
    0x0131: (0x70AC, 0),
    0x0132: (0x402C, 0x4030), 0x0133: (0x702C, 0x7030),
    0x0138: (0x7034, 0x7034),
    0x013F: (0x4638, 0), 0x0140: (0x7638, 0),
    0x014A: (0x4040, 0x4024), 0x014B: (0x7040, 0x7024),
    0x0152: (0x4044, 0x401C), 0x0153: (0x7044, 0x701C),
    0x017F: (0x7054, 0),
    0x0149: (UNDEFINED, 0),
}

# The only entries of U+0180 .. U+01FF; every other position is undefined.
PAGE01_HIGH = {
    0x0192: (0x7020, 0),
    0x01C4: (0x4498, 0x4070), 0x01C6: (0x7498, 0x7070),
    0x01C7: (0x4038, 0x4030), 0x01C9: (0x7038, 0x7030),
    0x01CA: (0x4040, 0x4030), 0x01CC: (0x7040, 0x7030),
    0x01E4: (0x4424, 0), 0x01E5: (0x7424, 0),
    0x01E6: (0x44A4, 0), 0x01E7: (0x74A4, 0),
    0x01E8: (0x44B4, 0), 0x01E9: (0x74B4, 0),
    0x01F1: (0x4018, 0x4070), 0x01F3: (0x7018, 0x7070),
    0x01F4: (0x4124, 0), 0x01F5: (0x7124, 0),
    0x01FC: (0x410C, 0x401C), 0x01FD: (0x710C, 0x701C),
}

PAGE02 = [0x02C6, 0x02C7] + list(range(0x02D8, 0x02DE))
PAGE20 = ([0x2010, 0x2013, 0x2014, 0x2015] + list(range(0x2017, 0x201F)) +
          list(range(0x2020, 0x2024)) +
          [0x2026, 0x2030, 0x2032, 0x2033, 0x2039, 0x203A, 0x203C, 0x203E, 0x2043, 0x2044,
           0x20A3, 0x20A4, 0x20A7, 0x20AC])

NAME = re.compile(r"^LATIN (CAPITAL|SMALL) LETTER ([A-Z])(?: WITH (.+))?$")


def read_names():
    names = {}
    with open(UNICODE_DATA, encoding="ascii") as f:
        for line in f:
            fields = line.split(";")
            code = int(fields[0], 16)
            if code <= 0x01FF:
                names[code] = (fields[1], fields[2])
    return names


def letter_by_name(name):
    m = NAME.match(name)
    if not m:
        return None
    case = CAPITAL if m.group(1) == "CAPITAL" else SMALL
    accent = 0
    if m.group(3):
        if m.group(3) not in ACCENTS:
            return None
        accent = ACCENTS[m.group(3)]
    return letter(m.group(2), accent, case)


def page00(names):
    page = {}
    page[0] = (0, 0)
    for c in list(range(0x01, 0x09)) + list(range(0x0E, 0x20)):
        page[c] = (c, 0)
    for c, v in {0x09: 0x4B, 0x0A: 0x4E, 0x0B: 0x4C, 0x0C: 0x4F, 0x0D: 0x4D,
                 0x20: 0x4A, 0xA0: 0x4A}.items():
        page[c] = (v, 0)
    for c in range(0x7F, 0xA0):
        page[c] = (c - 0x5F, 0)
    for c, v in SYMBOLS.items():
        page[c] = (v, 0)
    for d in range(10):
        page[0x30 + d] = (0x3F00 + 10 * d, 0)
    for c, v in {0xB9: 0x3F0B, 0xB2: 0x3F15, 0xB3: 0x3F1F,
                 0xBC: 0x3F02, 0xBD: 0x3F06, 0xBE: 0x3F07}.items():
        page[c] = (v, 0)
    add_letters(page, names, range(0x00, 0x100))
    return page


def add_letters(page, names, codes):
    """Gives every position of codes not yet in page its letter value."""
    for c in codes:
        if c in page:
            continue
        if c in EXCEPTIONS:
            page[c] = EXCEPTIONS[c]
            continue
        v = letter_by_name(names[c][0])
        if v is None:
            sys.exit("U+%04X %s has no order value" % (c, names[c][0]))
        page[c] = (v, 0)


def page01(names):
    page = {}
    add_letters(page, names, range(0x0100, 0x0180))
    for c in range(0x0180, 0x0200):
        page[c] = PAGE01_HIGH.get(c, (UNDEFINED, 0))
    return page


def check(page0, page1):
    pinned = {0x41: 0x400C, 0x61: 0x700C, 0x42: 0x4010, 0x5A: 0x4070, 0xC4: 0x430C,
              0xE7: 0x7094, 0xC0: 0x418C, 0xC1: 0x410C, 0xD1: 0x42C0, 0xD8: 0x4444,
              0xFF: 0x736C}
    for c, v in pinned.items():
        assert page0[c][0] == v, "U+%04X: %04X" % (c, page0[c][0])
    for c, v in {0x0100: 0x450C, 0x010C: 0x4494, 0x0150: 0x4744, 0x017B: 0x4670}.items():
        assert page1[c][0] == v, "U+%04X: %04X" % (c, page1[c][0])
    assert len(page0) == 256 and len(page1) == 256


def emit(out, name, entries):
    out.write("const NxOrderDef %s[] = {\n" % name)
    for c, (v, e) in sorted(entries.items()):
        out.write("    {0x%04X, 0x%04X, 0x%04X},\n" % (c, v, e))
    out.write("};\n")
    out.write("const int %s_COUNT = %d;\n\n" % (name, len(entries)))


def main():
    names = read_names()
    p0 = page00(names)
    p1 = page01(names)
    check(p0, p1)
    p2 = {c: (c + 0x50, 0) for c in PAGE02}
    p20 = {c: (c, 0) for c in PAGE20}
    p20[0x207F] = (0x4040, 0)
    p21 = {0x2122: (0x4058, 0x403C)}
    path = os.path.join("codeset", "ordering_data.cc")
    with open(path, "w") as out:
        out.write("// Generated by codeset/tools/gen_orderings.py; do not edit.\n")
        out.write("// Collation order values: {character, value, expansion or 0}.\n")
        out.write('#include "codeset/ordering_data.h"\n\n')
        emit(out, "NxORDDEF_PAGE00", p0)
        emit(out, "NxORDDEF_PAGE01", p1)
        emit(out, "NxORDDEF_PAGE02", p2)
        emit(out, "NxORDDEF_PAGE20", p20)
        emit(out, "NxORDDEF_PAGE21", p21)
    print("wrote", path)


if __name__ == "__main__":
    main()
