#!/usr/bin/env python3
"""`kestrune-drv table --names` against `lspci -vmm -D`: the same vendor and device names for
every PCI function, on the live /sys or on recorded sysfs trees served by umockdev's preload.

    test_cli_names_lspci.py CLI live
    test_cli_names_lspci.py CLI machines DIR PRELOAD   every DIR/*/sys.tar.xz

Exits 77 (skipped) without lspci, without the PCI ID database or without any tree.
"""

import os
import re
import shutil
import subprocess
import sys

import kd_machines

SKIP = 77
HEADS = ("ID", "CLASS", "VENDOR", "DRIVER", "VERSION", "DESCRIPTION")
NUMBERED_VENDOR = re.compile(r"^(Unknown vendor|Vendor) [0-9a-f]{4}$")
NUMBERED_DEVICE = re.compile(r"^(Unknown device|Device) [0-9a-f]{4}$")


def run(args, env):
    proc = subprocess.run(args, env=env, capture_output=True)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(args)}: status {proc.returncode}: {proc.stderr.decode()}")
    return proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def lspci_names(env):
    # lspci gets the preload that serves the tree, not a sanitizer runtime meant for the command.
    if "LD_PRELOAD" in env:
        keep = [p for p in env["LD_PRELOAD"].split(":") if "umockdev" in p]
        env = dict(env, LD_PRELOAD=":".join(keep))
    out, _ = run(["lspci", "-vmm", "-D"], env)
    names, slot = {}, None
    for line in out.splitlines():
        key, _, value = line.partition(":\t")
        if key == "Slot":
            slot = value
            names[slot] = {}
        elif slot is not None and key in ("Vendor", "Device"):
            names[slot][key] = value
    return names


def table_rows(cli, env):
    out, err = run([cli, "--names", "table"], env)
    lines = out.splitlines()
    starts = [lines[0].index(h) for h in HEADS]
    rows = {}
    for line in lines[1:]:
        cells = [line[a:b].rstrip() for a, b in zip(starts, starts[1:] + [len(line)])]
        rows[cells[0]] = dict(zip(HEADS, cells))
    return rows, err


def compare(cli, env, where):
    want = lspci_names(env)
    rows, err = table_rows(cli, env)
    failures, named = [], 0
    if err:
        failures.append(f"{where}: stderr {err!r}")
    for slot, names in want.items():
        row = rows.get("pci:" + slot)
        if row is None:
            failures.append(f"{where}: no row for pci:{slot}")
            continue
        vendor, device = names.get("Vendor", ""), names.get("Device", "")
        if not NUMBERED_VENDOR.match(vendor):
            named += 1
            if not row["VENDOR"].startswith(vendor + " ("):
                failures.append(f"{where} {slot}: VENDOR {row['VENDOR']!r}, lspci {vendor!r}")
        desc = row["DESCRIPTION"]
        if NUMBERED_DEVICE.match(device):
            ok = desc.startswith("PCI ")
        else:
            ok = desc == device or desc.startswith(device + " [")
        if not ok:
            failures.append(f"{where} {slot}: DESCRIPTION {desc!r}, lspci {device!r}")
    print(f"{where}: {len(want)} PCI functions, {named} with a vendor name, "
          f"{len(failures)} differences")
    return failures


def main(argv):
    if shutil.which("lspci") is None:
        print("SKIP: no lspci")
        return SKIP
    cli, mode = argv[1], argv[2]
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    help_text, _ = run([cli, "--help"], env)
    if "not available in this build" in help_text:
        print("SKIP: kestrune-drv is built without libpci")
        return SKIP
    failures = []
    if mode == "live":
        if not os.path.isdir("/sys/bus/pci/devices"):
            print("SKIP: no /sys/bus/pci/devices")
            return SKIP
        failures += compare(cli, env, "live /sys")
    else:
        machines, preload = argv[3], argv[4]
        if not kd_machines.names(machines):
            print(f"SKIP: no {machines}/*/sys.tar.xz")
            return SKIP
        for name, root in kd_machines.each(machines):
            fake = dict(env, LD_PRELOAD=preload, UMOCKDEV_DIR=root)
            failures += compare(cli, fake, name)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
