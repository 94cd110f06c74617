"""python -m kestrune_drv [list | find QUERY | csv | table]

Prints the inventory as the kestrune-drv command does: the library's JSON (list, find) or CSV
text as it is, or a table of the Device records for reading (the default).
"""

from __future__ import annotations

import sys
import unicodedata
from typing import List, Optional, Sequence

from . import Device, Error, _json_text, export_csv, list_devices

USAGE = "usage: python -m kestrune_drv [list | find QUERY | csv | table]"
HEADS = ("ID", "CLASS", "VENDOR", "DRIVER", "VERSION", "DESCRIPTION")


def _cell(text: str) -> str:
    """A field for the terminal: "-" when empty, control characters and stray bytes as "?"."""
    if not text:
        return "-"
    return "".join(
        "?" if unicodedata.category(c) in ("Cc", "Cs") else c for c in text
    )


def _row(dev: Device) -> List[str]:
    return [
        _cell(t)
        for t in (dev.id, dev.class_, dev.vendor, dev.driver, dev.driver_version, dev.desc)
    ]


def table(devices: Sequence[Device]) -> str:
    """The devices in columns two spaces apart, each as wide as its longest text."""
    rows = [list(HEADS)] + [_row(d) for d in devices]
    widths = [max(len(r[c]) for r in rows) for c in range(len(HEADS) - 1)]
    lines = []
    for r in rows:
        cells = [r[c].ljust(widths[c]) for c in range(len(widths))] + [r[-1]]
        lines.append("  ".join(cells))
    return "\n".join(lines) + "\n"


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if args in ([], ["table"]):
        command = "table"
    elif args in (["list"], ["csv"]) or (len(args) == 2 and args[0] == "find"):
        command = args[0]
    elif args and args[0] in ("-h", "--help"):
        print(USAGE)
        return 0
    else:
        print(USAGE, file=sys.stderr)
        return 2
    out = sys.stdout.buffer
    try:
        if command == "table":
            out.write(table(list_devices()).encode("utf-8"))
        elif command == "csv":
            out.write(export_csv().encode("utf-8", "surrogateescape"))
        else:
            out.write(_json_text(args[1] if command == "find" else None, command == "find"))
            out.write(b"\n")
        out.flush()
    except Error as e:
        print(f"kestrune_drv: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
