"""python3 -m kestrune_drv [--pretty | --lines] [list | find QUERY | csv]

Prints what the library returns: its JSON (list, the default, and find) or its CSV text as it
is, the JSON indented (--pretty) or one device object a line (--lines). There is no table here:
for the table, run the installed kestrune-drv command (kestrune-drv table). Exit status: 0
success, 1 the library failed, 2 usage error, 3 standard output could not be written.
"""

from __future__ import annotations

import json
import os
import sys
from typing import Iterator, List, Optional, Sequence, Tuple

from . import Error, __version__, _json_text, export_csv

PROG = "kestrune_drv"
EXIT_LIBRARY, EXIT_USAGE, EXIT_WRITE = 1, 2, 3

SYNOPSIS = """\
usage: python3 -m kestrune_drv [--pretty | --lines] [list]
       python3 -m kestrune_drv [--pretty | --lines] find QUERY
       python3 -m kestrune_drv csv
       python3 -m kestrune_drv --help | --version
"""

DETAILS = """
Commands:
  list         every device, as the library's JSON on one line (the default)
  find QUERY   the devices one of whose fields (the bound driver's name included)
               holds QUERY, ASCII letter case ignored, as the library's JSON
  csv          every device, as the library's CSV with a header line

Options:
  -p, --pretty   indent the JSON of list and find by two spaces a level (Python's
                 json module)
  -l, --lines    list and find: one device object a line (JSON Lines), the
                 library's bytes of each, nothing for no device
  -h, --help     print this help and exit
  -V, --version  print the version and exit

For the table of the devices, run the installed kestrune-drv command: kestrune-drv table.
Options may come before or after the command, and may be abbreviated.
A QUERY that starts with "-" follows "--": python3 -m kestrune_drv find -- -QUERY

Exit status:
  0  success
  1  the library could not take the inventory; its reason goes to standard error
  2  usage error
  3  standard output could not be written
"""

#: Long options and the letters they stand for.
OPTIONS = {"pretty": "p", "lines": "l", "help": "h", "version": "V"}
COMMANDS = ("list", "find", "csv")
DEFAULT_COMMAND = "list"


class UsageError(Exception):
    """A command line the module does not take: the reason and, if any, the argument."""

    def __init__(self, what: str, arg: Optional[str] = None) -> None:
        super().__init__(what if arg is None else f"{what} '{arg}'")


def parse(args: Sequence[str]) -> Tuple[str, str, List[str]]:
    """The option letters, the command and its operands.

    Options may come before or after the command; a long option may be abbreviated to any
    prefix that names one option; everything after "--" is an operand.
    """
    letters: List[str] = []
    operands: List[str] = []
    rest = list(args)
    while rest:
        arg = rest.pop(0)
        if arg == "--":
            operands += rest
            break
        if arg.startswith("--"):
            name, eq, _ = arg[2:].partition("=")
            found = [n for n in OPTIONS if n == name] or [n for n in OPTIONS if n.startswith(name)]
            if len(found) != 1:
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
    command = operands[0] if operands else DEFAULT_COMMAND
    return "".join(letters), command, operands[1:]


def check(letters: str, command: str, operands: Sequence[str]) -> None:
    """Raises UsageError for a command, its arguments or options that do not go together."""
    if command == "table":
        raise UsageError("no table here: for the table, run the kestrune-drv command")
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


def pretty(raw: bytes) -> bytes:
    """The library's JSON indented by two spaces a level, UTF-8 kept, with a final line feed."""
    try:
        doc = json.loads(raw.decode("utf-8"))
        return (json.dumps(doc, ensure_ascii=False, indent=2) + "\n").encode("utf-8")
    except ValueError as e:  # UnicodeError included: an escaped lone surrogate
        raise Error(f"cannot read the library's JSON: {e}") from e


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
        if command == "csv":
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
