"""python3 -m kestrune_drv [--pretty | --lines] [table | list | find QUERY | csv]

Prints the inventory as the kestrune-drv command does: the library's JSON (list, find) or CSV
text as it is, its JSON indented (--pretty) or one device object a line (--lines), or a table of
the Device records for reading (the default). Exit status: 0 success, 1 the library failed, 2
usage error, 3 standard output could not be written.
"""

from __future__ import annotations

import json
import os
import re
import sys
import unicodedata
from typing import Iterator, List, Optional, Sequence, Tuple

from . import Device, Error, __version__, _json_text, export_csv, list_devices

PROG = "kestrune_drv"
EXIT_LIBRARY, EXIT_USAGE, EXIT_WRITE = 1, 2, 3

SYNOPSIS = """\
usage: python3 -m kestrune_drv [table]
       python3 -m kestrune_drv [--pretty | --lines] list
       python3 -m kestrune_drv [--pretty | --lines] find QUERY
       python3 -m kestrune_drv csv
       python3 -m kestrune_drv --help | --version
"""

DETAILS = """
Commands:
  list         every device, as JSON on one line
  find QUERY   the devices one of whose fields (the bound driver's name included)
               holds QUERY, ASCII letter case ignored, as JSON
  csv          every device, as CSV with a header line
  table        every device in aligned columns for reading (the default):
               ID CLASS VENDOR DRIVER VERSION DESCRIPTION

Options:
  -p, --pretty   indent the JSON of list and find (two spaces a level)
  -l, --lines    list and find: one device object a line (JSON Lines), the
                 library's bytes of each, nothing for no device
  -h, --help     print this help and exit
  -V, --version  print the version and exit

In the table DRIVER is the bound kernel driver and VERSION its module version, "-" when
there is none; control characters, format characters (bidirectional controls, zero-width
characters) and bytes that are not UTF-8 are shown as "?". Rows are in address order.
The table is never cut to the terminal's width.
A QUERY that starts with "-" follows "--": python3 -m kestrune_drv find -- -QUERY

Exit status:
  0  success
  1  the library could not take the inventory; its reason goes to standard error
  2  usage error
  3  standard output could not be written
"""

#: Long options and the letters they stand for.
OPTIONS = {"pretty": "p", "lines": "l", "help": "h", "version": "V"}
# The command's long options, so that an abbreviation stands for the same option in both or is
# refused in both ("--p": --pretty or --pci-ids).
_LONG = ("names", "pci-ids", "pretty", "lines", "output", "help", "version")
COMMANDS = ("table", "list", "find", "csv")
HEADS = ("ID", "CLASS", "VENDOR", "DRIVER", "VERSION", "DESCRIPTION")


class UsageError(Exception):
    """A command line the module does not take: the reason and, if any, the argument."""

    def __init__(self, what: str, arg: Optional[str] = None) -> None:
        super().__init__(what if arg is None else f"{what} '{arg}'")


def parse(args: Sequence[str]) -> Tuple[str, List[str], List[str]]:
    """The option letters, the command and its operands, as getopt_long reads the command's.

    Options may come before or after the command (unless POSIXLY_CORRECT is set); long options
    may be abbreviated; everything after "--" is an operand, so that a query may start with "-".
    """
    letters: List[str] = []
    operands: List[str] = []
    posix = "POSIXLY_CORRECT" in os.environ
    rest = list(args)
    while rest:
        arg = rest.pop(0)
        if arg == "--":
            operands += rest
            break
        if arg.startswith("--"):
            name, eq, _ = arg[2:].partition("=")
            found = [n for n in _LONG if n == name] or [n for n in _LONG if n.startswith(name)]
            if len(found) != 1 or found[0] not in OPTIONS:
                raise UsageError("unknown option", arg)
            if eq:
                raise UsageError("option takes no argument", arg)
            letters.append(OPTIONS[found[0]])
        elif arg.startswith("-") and arg != "-":
            for c in arg[1:]:
                if c not in OPTIONS.values():
                    raise UsageError("unknown option", "-" + c)
                letters.append(c)
        else:
            operands.append(arg)
            if posix:
                operands += rest
                break
    command = operands[0] if operands else "table"
    return "".join(letters), command, operands[1:]


def check(letters: str, command: str, operands: Sequence[str]) -> None:
    """Raises UsageError for a command, its arguments or options that do not go together."""
    if command not in COMMANDS:
        raise UsageError("unknown command", command)
    wants = 1 if command == "find" else 0
    if len(operands) < wants:
        raise UsageError("find needs a QUERY")
    if len(operands) > wants:
        raise UsageError("unexpected argument", operands[wants])
    for letter, name in (("p", "--pretty"), ("l", "--lines")):
        if letter in letters and command not in ("list", "find"):
            raise UsageError(f"{name} applies to list and find only, not to", command)
    if "p" in letters and "l" in letters:
        raise UsageError("--lines and --pretty exclude each other")


# MARK: - JSON

# A backslash and what it escapes, in the text json.dumps writes: matched from the left, so
# that an escaped backslash is taken whole and never read as the start of another escape.
_ESCAPE = re.compile(r"\\(?:u([0-9a-f]{4})|.)", re.DOTALL)


def _upper_hex(m: "re.Match[str]") -> str:
    return "\\u" + m.group(1).upper() if m.group(1) else m.group(0)


def pretty(raw: bytes) -> bytes:
    """The library's JSON indented by two spaces a level, byte for byte as yyjson indents it.

    json.dumps with ensure_ascii=False escapes what yyjson escapes (the double quote, the
    backslash, \\b \\f \\n \\r \\t and the other characters below U+0020 as \\u00XX) and no
    more; yyjson writes the hexadecimal digits in upper case, as the library's text has them.
    """
    try:
        doc = json.loads(raw.decode("utf-8"))
    except ValueError as e:
        raise Error(f"cannot read the library's JSON: {e}") from e
    text = json.dumps(doc, ensure_ascii=False, indent=2)
    return (_ESCAPE.sub(_upper_hex, text) + "\n").encode("utf-8")


_HEAD, _TAIL = '{"devices":[', "]}"


def device_texts(raw: bytes) -> Iterator[bytes]:
    """The text of each device object in the library's JSON, sliced out of it as it is."""
    try:
        text = raw.decode("utf-8")
    except ValueError as e:
        raise Error(f"cannot read the library's JSON: {e}") from e
    if not (text.startswith(_HEAD) and text.endswith(_TAIL)):
        raise Error("cannot read the library's JSON: not one array of devices")
    decoder = json.JSONDecoder()
    at, end = len(_HEAD), len(text) - len(_TAIL)
    while at < end:
        try:
            obj, stop = decoder.raw_decode(text, at)
        except ValueError as e:
            raise Error(f"cannot read the library's JSON: {e}") from e
        # Each object is followed by the end of the array or by a comma and another object.
        if not isinstance(obj, dict) or stop > end or (
            stop < end and (text[stop] != "," or stop + 1 == end)
        ):
            raise Error(f"cannot read the library's JSON: unexpected text at {stop}")
        yield text[at:stop].encode("utf-8")
        at = stop + 1


def lines(raw: bytes) -> bytes:
    """One device object a line, each followed by a line feed; nothing for no devices."""
    return b"".join(obj + b"\n" for obj in device_texts(raw))


# MARK: - Table


# Shown as "?": control characters (Cc), the bytes that are not UTF-8 (decoded as lone
# surrogates, Cs), format characters (Cf: the bidirectional controls, zero-width spaces and
# joiners, the byte order mark), line and paragraph separators, and unassigned code points,
# whose width no one knows.
_HIDDEN = frozenset(("Cc", "Cs", "Cf", "Zl", "Zp", "Cn"))


def char_width(c: str) -> int:
    """The columns a character takes on a terminal, as glibc's wcwidth() counts them in a UTF-8
    locale: 0 for combining marks and the conjoining Hangul vowels and final consonants, 2 for
    East Asian wide and fullwidth characters, 1 for the others."""
    o = ord(c)
    if unicodedata.category(c) in ("Mn", "Me") or 0x1160 <= o <= 0x11FF or 0xD7B0 <= o <= 0xD7FF:
        return 0
    # glibc also counts the Yijing hexagrams and the circled numbers 10 to 80 as wide.
    if unicodedata.east_asian_width(c) in ("W", "F") or 0x4DC0 <= o <= 0x4DFF:
        return 2
    if 0x3248 <= o <= 0x324F:
        return 2
    return 1


def cell(text: str) -> Tuple[str, int]:
    """A field for the terminal and its width in columns: "-" when empty, the characters of
    _HIDDEN as "?"."""
    if not text:
        return "-", 1
    shown = "".join("?" if unicodedata.category(c) in _HIDDEN else c for c in text)
    return shown, sum(char_width(c) for c in shown)


def _row(dev: Device) -> List[Tuple[str, int]]:
    return [
        cell(t) for t in (dev.id, dev.class_, dev.vendor, dev.driver, dev.driver_version, dev.desc)
    ]


_PCI_ID = re.compile(r"pci:([0-9A-Fa-f]{4,8}):([0-9A-Fa-f]{2}):([0-9A-Fa-f]{2})\.([0-9A-Fa-f])")
_USB_ID = re.compile(r"usb:[0-9]+-[0-9]+(?:\.[0-9]+)*")


def order_key(dev: Device) -> Tuple[int, bool, Tuple[int, ...], bytes]:
    """Where a record goes in the table, as the command orders it.

    PCI functions by domain, bus, device and function, then USB devices by bus number and port
    path, each number by its value (1-2 before 1-10, 1-1 before 1-1.4), as lspci and lsusb -t
    order them. An id of a bus that does not have that form follows the bus's others, in byte
    order; a record of no known bus comes last. sorted() keeps the library's order for equal ids.
    """
    raw = dev.id.encode("utf-8", "surrogateescape")
    bus = 0 if dev.id.startswith("pci:") else 1 if dev.id.startswith("usb:") else 2
    numbers: Tuple[int, ...] = ()
    m = _PCI_ID.fullmatch(dev.id) if bus == 0 else None
    if m and int(m.group(3), 16) <= 0x1F and int(m.group(4), 16) <= 7:
        numbers = tuple(int(g, 16) for g in m.groups())
    elif bus == 1 and _USB_ID.fullmatch(dev.id):
        numbers = tuple(int(n) for n in re.split(r"[-.]", dev.id[4:]))
    return bus, not numbers, numbers, raw


def table(devices: Sequence[Device]) -> str:
    """The devices in columns two spaces apart, each as wide as its widest text on a terminal,
    in the order of order_key()."""
    rows = [[(h, len(h)) for h in HEADS]] + [_row(d) for d in sorted(devices, key=order_key)]
    widths = [max(r[c][1] for r in rows) for c in range(len(HEADS) - 1)]
    out = []
    for r in rows:
        cells = [text + " " * (widths[c] - w) for c, (text, w) in enumerate(r[:-1])]
        out.append("  ".join(cells + [r[-1][0]]))
    return "\n".join(out) + "\n"


# MARK: - Output


def _say(message: str, prefix: str = PROG + ": ") -> None:
    """One line on standard error; a standard error that cannot take it is left at that."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        stream.write(f"{prefix}{message}\n")
        stream.flush()
    except (OSError, ValueError):
        pass


class Output:
    """Standard output as bytes. The first write that fails is kept and ends the writing."""

    def __init__(self) -> None:
        stream = sys.stdout
        self.stream = getattr(stream, "buffer", stream)
        # With descriptor 1 closed at start, Python has no sys.stdout: writing it would fail.
        self.error: Optional[OSError] = None if stream is not None else OSError(9, os.strerror(9))

    def write(self, data: bytes) -> None:
        if self.error is None:
            try:
                self.stream.write(data)
            except OSError as e:
                self.error = e

    def finish(self, status: int) -> int:
        """Flushes; after a failed write, says why and returns EXIT_WRITE."""
        if self.error is None:
            try:
                self.stream.flush()
            except OSError as e:
                self.error = e
        if self.error is None:
            return status
        reason = os.strerror(self.error.errno) if self.error.errno else "write error"
        _say(f"cannot write standard output: {reason}")
        self._discard()
        return EXIT_WRITE

    def _discard(self) -> None:
        """Points descriptor 1 at /dev/null, so that the interpreter's own flush of what stays
        buffered, at exit, neither fails nor says so a second time."""
        try:
            fd = sys.stdout.fileno()
        except (AttributeError, OSError, ValueError):
            return
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, fd)
        finally:
            os.close(devnull)


def run(letters: str, command: str, operands: Sequence[str], out: Output) -> int:
    """Prints what `command` asks for; returns 0, or EXIT_LIBRARY after the library's message."""
    try:
        if command == "table":
            out.write(table(list_devices()).encode("utf-8", "surrogateescape"))
        elif command == "csv":
            out.write(export_csv().encode("utf-8", "surrogateescape"))
        else:
            find = command == "find"
            raw = _json_text(operands[0] if find else None, find)
            if "p" in letters:
                out.write(pretty(raw))
            elif "l" in letters:
                out.write(lines(raw))
            else:
                out.write(raw + b"\n")
    except Error as e:
        _say(str(e))
        return EXIT_LIBRARY
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    try:
        letters, command, operands = parse(args)
        if "h" in letters:
            out = Output()
            out.write((SYNOPSIS + DETAILS).encode())
            return out.finish(0)
        if "V" in letters:
            out = Output()
            out.write(f"{PROG} {__version__}\n".encode())
            return out.finish(0)
        check(letters, command, operands)
    except UsageError as e:
        _say(str(e))
        _say("Try 'python3 -m kestrune_drv --help' for more information.", "")
        return EXIT_USAGE
    out = Output()
    return out.finish(run(letters, command, operands, out))


if __name__ == "__main__":
    sys.exit(main())
