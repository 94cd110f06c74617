#!/usr/bin/env python3
"""Writes two inventories as `kestrune-drv list` writes them, for the diff benchmark.

    gen_inventories.py DIR [N]

DIR/a.json and DIR/b.json hold N PCI functions each (100,000 unless told), in the table's
order; b lacks 1 % of a's devices, has 1 % of its own, and 1 % of the common ones changed their
driver's version. DIR/dict_diff.py is the plain Python diff they are measured against.
"""
import json
import os
import sys

DICT_DIFF = '''import json, sys
a = {d["id"]: d for d in json.load(open(sys.argv[1]))["devices"]}
b = {d["id"]: d for d in json.load(open(sys.argv[2]))["devices"]}
out = []
for k in a.keys() - b.keys(): out.append("- " + k)
for k in b.keys() - a.keys(): out.append("+ " + k)
for k in a.keys() & b.keys():
    if a[k] != b[k]: out.append("~ " + k)
sys.stdout.write("\\n".join(sorted(out)) + "\\n")
'''


def device(i, version):
    # Bus, device and function of a running number: 8 functions a device, 32 devices a bus.
    bus, dev, fn = i >> 8, (i >> 3) & 0x1F, i & 7
    return {"id": "pci:%04x:%02x:%02x.%x" % (bus >> 8, bus & 0xFF, dev, fn),
            "desc": "PCI 8086:%04x [e1000e]" % (i & 0xFFFF), "vendor": "Intel (8086)",
            "driver_version": version, "driver_date": "", "class": "Network (0x020000)"}


def write(path, devices):
    with open(path, "w") as f:
        json.dump({"devices": devices}, f, separators=(",", ":"), ensure_ascii=False)
        f.write("\n")


def main():
    out, n = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    step = 100  # 1 %
    a = [device(i, "3.2.0") for i in range(n)]
    b = [device(i, "3.3.0" if i % step == 50 else "3.2.0") for i in range(n) if i % step != 0]
    b += [device(n + i, "3.2.0") for i in range(0, n, step)]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "a.json"), a)
    write(os.path.join(out, "b.json"), b)
    with open(os.path.join(out, "dict_diff.py"), "w") as f:
        f.write(DICT_DIFF)


if __name__ == "__main__":
    main()
