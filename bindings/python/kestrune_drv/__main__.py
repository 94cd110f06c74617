"""python3 -m kestrune_drv [--pretty | --lines] [list | find QUERY | csv]

Prints what the library returns: its JSON (list, the default, and find) or its CSV text as it
is, the JSON indented (--pretty) or one device object a line (--lines). There is no table here:
for the table, run the installed kestrune-drv command (kestrune-drv table).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import BinaryIO, Iterator, List, NoReturn, Optional, Sequence

from . import Error, __version__, _json_text, export_csv

PROG = "kestrune_drv"
EXIT_LIBRARY, EXIT_USAGE, EXIT_WRITE = 1, 2, 3
TRY_HELP = "Try 'python3 -m kestrune_drv --help' for more information."

EPILOG = """\
commands:
  list         every device, as the library's JSON on one line (the default)
  find QUERY   the devices one of whose fields (the bound driver's name included)
               holds QUERY, ASCII letter case ignored, as the library's JSON
  csv          every device, as the library's CSV with a header line

For the table of the devices, run the installed kestrune-drv command: kestrune-drv table.
A QUERY that starts with "-" follows "--": python3 -m kestrune_drv find -- -QUERY

exit status:
  0  success
  1  the library could not take the inventory; its reason goes to standard error
  2  usage error
  3  standard output could not be written
"""


class UsageError(Exception):
    """A command line the module does not take."""


class _Parser(argparse.ArgumentParser):
    """argparse, its errors raised for main() to report in the module's one form."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def parser() -> argparse.ArgumentParser:
    p = _Parser(prog="python3 -m kestrune_drv", add_help=False, epilog=EPILOG,
                formatter_class=argparse.RawDescriptionHelpFormatter,
                description="Prints the PCI and USB devices that libkestrune_drv finds.")
    form = p.add_mutually_exclusive_group()
    form.add_argument("-p", "--pretty", action="store_true",
                      help="indent the JSON of list and find by two spaces a level")
    form.add_argument("-l", "--lines", action="store_true",
                      help="list and find: one device object a line (JSON Lines), the "
                           "library's bytes of each, nothing for no device")
    p.add_argument("-h", "--help", action="store_true", help="print this help and exit")
    p.add_argument("-V", "--version", action="store_true", help="print the version and exit")
    p.add_argument("words", nargs="*", metavar="COMMAND [QUERY]",
                   help="list (the default), find QUERY or csv")
    return p


def parse(args: Sequence[str]) -> argparse.Namespace:
    """The options, the command and its operands; UsageError for what does not go together.
    Options may come before or after the command; everything after "--" is an operand."""
    args = list(args)
    end = args.index("--") if "--" in args else len(args)
    ns = parser().parse_intermixed_args(args[:end])
    words = ns.words + args[end + 1 :]
    ns.command, ns.operands = (words[0], words[1:]) if words else ("list", [])
    if ns.help or ns.version:
        return ns
    if ns.command == "table":
        raise UsageError("no table here: for the table, run the kestrune-drv command")
    if ns.command not in ("list", "find", "csv"):
        raise UsageError(f"unknown command '{ns.command}'")
    wants = 1 if ns.command == "find" else 0
    if len(ns.operands) < wants:
        raise UsageError("find needs a QUERY")
    if len(ns.operands) > wants:
        raise UsageError(f"unexpected argument '{ns.operands[wants]}'")
    if ns.command == "csv" and (ns.pretty or ns.lines):
        which = "--pretty" if ns.pretty else "--lines"
        raise UsageError(f"{which} applies to list and find only, not to 'csv'")
    return ns


def _bad_json(what: object) -> Error:
    return Error(f"cannot read the library's JSON: {what}")


def pretty(raw: bytes) -> bytes:
    """The library's JSON indented by two spaces a level, UTF-8 kept, with a final line feed."""
    try:
        doc = json.loads(raw.decode("utf-8"))
        return (json.dumps(doc, ensure_ascii=False, indent=2) + "\n").encode("utf-8")
    except ValueError as e:  # UnicodeError included: an escaped lone surrogate
        raise _bad_json(e) from e


_HEAD, _TAIL = '{"devices":[', "]}"


def device_texts(raw: bytes) -> Iterator[bytes]:
    """The text of each device object in the library's JSON, sliced out of it as it is."""
    try:
        text = raw.decode("utf-8")
    except ValueError as e:
        raise _bad_json(e) from e
    if not (text.startswith(_HEAD) and text.endswith(_TAIL)):
        raise _bad_json("not one array of devices")
    decoder = json.JSONDecoder()
    at, end = len(_HEAD), len(text) - len(_TAIL)
    while at < end:
        try:
            obj, stop = decoder.raw_decode(text, at)
        except ValueError as e:
            raise _bad_json(e) from e
        # Each object is followed by the end of the array or by a comma and another object.
        if not isinstance(obj, dict) or stop > end or (
            stop < end and (text[stop] != "," or stop + 1 == end)
        ):
            raise _bad_json(f"unexpected text at {stop}")
        yield text[at:stop].encode("utf-8")
        at = stop + 1


def lines(raw: bytes) -> bytes:
    """One device object a line, each followed by a line feed; nothing for no devices."""
    return b"".join(obj + b"\n" for obj in device_texts(raw))


def _say(*messages: str) -> None:
    """Lines on standard error; a standard error that cannot take them is left at that."""
    try:
        for message in messages:
            sys.stderr.write(message + "\n")
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


class Output:
    """Standard output as bytes. The first write that fails is kept and ends the writing."""

    def __init__(self) -> None:
        stream = sys.stdout
        self.stream: Optional[BinaryIO] = getattr(stream, "buffer", None)
        # With descriptor 1 closed at start, Python has no sys.stdout: writing it would fail.
        self.error: Optional[OSError] = None if self.stream else OSError(9, os.strerror(9))

    def write(self, data: bytes) -> None:
        if self.error is None and self.stream is not None:
            try:
                self.stream.write(data)
            except OSError as e:
                self.error = e

    def finish(self, status: int) -> int:
        """Flushes; after a failed write, says why and returns EXIT_WRITE."""
        if self.error is None and self.stream is not None:
            try:
                self.stream.flush()
            except OSError as e:
                self.error = e
        if self.error is None:
            return status
        reason = os.strerror(self.error.errno) if self.error.errno else "write error"
        _say(f"{PROG}: cannot write standard output: {reason}")
        # Descriptor 1 to /dev/null, so that the interpreter's own flush at exit neither fails
        # nor says so a second time.
        try:
            fd = sys.stdout.fileno()
        except (AttributeError, OSError, ValueError):
            return EXIT_WRITE
        devnull = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(devnull, fd)
        finally:
            os.close(devnull)
        return EXIT_WRITE


def output(ns: argparse.Namespace) -> bytes:
    """What the command line asks for, as bytes."""
    if ns.help:
        return parser().format_help().encode()
    if ns.version:
        return f"{PROG} {__version__}\n".encode()
    if ns.command == "csv":
        return export_csv().encode("utf-8", "surrogateescape")
    raw = _json_text(ns.operands[0] if ns.command == "find" else None, ns.command == "find")
    if ns.pretty:
        return pretty(raw)
    if ns.lines:
        return lines(raw)
    return raw + b"\n"


def main(argv: Optional[Sequence[str]] = None) -> int:
    args: List[str] = list(sys.argv[1:] if argv is None else argv)
    try:
        ns = parse(args)
    except UsageError as e:
        _say(f"{PROG}: {e}", TRY_HELP)
        return EXIT_USAGE
    out = Output()
    try:
        out.write(output(ns))
    except Error as e:
        _say(f"{PROG}: {e}")
        return out.finish(EXIT_LIBRARY)
    return out.finish(0)


if __name__ == "__main__":
    sys.exit(main())
