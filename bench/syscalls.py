#!/usr/bin/env python3
"""Counts the system calls of a full `strace -f -o TRACE` and splits them by bus walk.

    syscalls.py TRACE > COUNTS.json

A bus walk runs from the open of its directory (/sys/bus/pci/devices or /sys/bus/usb/devices,
or a path ending so, as under the umockdev preload) to the close of the descriptor that open
returned, both counted in the walk. A walker that reads each device while its bus directory is
open and the buses one after the other (the library, the floor programs) is split exactly so:
every call belongs to the walk whose directory is open. Calls outside both walks (loading,
rendering, exit) are "other". lspci and libudev list a bus first and read its devices after;
their split means nothing.

one_request marks its request (and the release of its text) with a write to descriptor -1 of
"kd_bench_request begin" before and "kd_bench_request end" after; "request" counts the calls
between the two. The marks themselves are counted nowhere. Output:

    {"total": n, "calls": {name: n}, "pci": n, "usb": n, "other": n,
     "pci_calls": {name: n}, "usb_calls": {name: n}, "request": n or null,
     "request_calls": {name: n}}

A bus whose directory is never opened counts 0; a trace without both marks has "request" null.
"""
import json
import re
import sys

BUSES = {"/sys/bus/pci/devices": "pci", "/sys/bus/usb/devices": "usb"}
CALL = re.compile(r"^(?:\[pid\s+)?(\d+\]?\s+)?([a-z_0-9]+)\((.*)$")
OPEN = re.compile(r'^(?:AT_FDCWD|-?\d+(?:<[^>]*>)?), "([^"]*)".*\)\s+=\s+(-?\d+)')
OPEN_ABS = re.compile(r'^"([^"]*)".*\)\s+=\s+(-?\d+)')
CLOSE = re.compile(r"^(\d+)(?:<[^>]*>)?\)\s+=\s+0")
MARK = re.compile(r'^-1, "kd_bench_request (begin|end)"')


def count(lines):
    res = {"total": 0, "calls": {}, "pci": 0, "usb": 0, "other": 0, "pci_calls": {},
           "usb_calls": {}, "request": None, "request_calls": {}}
    open_bus = {}  # fd -> bus while its walk runs
    in_request = False
    request = 0
    for line in lines:
        m = CALL.match(line)
        if not m or "resumed>" in line:
            continue
        name, rest = m.group(2), m.group(3)
        mark = MARK.match(rest) if name == "write" else None
        if mark:
            in_request = mark.group(1) == "begin"
            if not in_request:
                res["request"] = request
            continue
        # Which walk is on while this call starts; the open of a bus directory is its walk's.
        bus = next(iter(open_bus.values()), None)
        if name in ("openat", "open"):
            o = (OPEN if name == "openat" else OPEN_ABS).match(rest)
            # Under the umockdev preload the path is the tree's, ending in the same.
            path = o.group(1).rstrip("/") if o else ""
            hit = next((b for p, b in BUSES.items() if path == p or path.endswith(p)), None)
            if hit and int(o.group(2)) >= 0:
                open_bus[int(o.group(2))] = hit
                bus = hit
        elif name == "close":
            c = CLOSE.match(rest)
            if c and int(c.group(1)) in open_bus:
                bus = open_bus.pop(int(c.group(1)))
        res["total"] += 1
        res["calls"][name] = res["calls"].get(name, 0) + 1
        key = bus or "other"
        res[key] += 1
        if bus:
            per = res[bus + "_calls"]
            per[name] = per.get(name, 0) + 1
        if in_request:
            request += 1
            res["request_calls"][name] = res["request_calls"].get(name, 0) + 1
    return res


def main():
    with open(sys.argv[1], errors="replace") as f:
        json.dump(count(f), sys.stdout, sort_keys=True)
        sys.stdout.write("\n")


if __name__ == "__main__":
    main()
