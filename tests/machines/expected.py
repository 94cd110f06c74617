#!/usr/bin/env python3
"""Writes the expected outputs of recorded machines, and checks them against the peer listings.

    tests/machines/expected.py BUILD_DIR [MACHINE_DIR...]

For each machine folder (default: every folder beside this script) the tree in sys.tar.xz is
unpacked into a scratch directory and served at /sys by umockdev's preload library; the library
built in BUILD_DIR then writes list.json (drv_list), find.json (drv_find with the query in
find-query.txt) and export.csv (drv_export_csv). Records are stored PCI first, then USB, each
bus sorted by id, so that the files do not depend on the order in which a file system lists a
directory; the test puts them back into the order of the unpacked tree.

Then every stored record is checked against lspci.txt (PCI: the slots, the vendor and device
ids, the driver) and usb.tsv (USB: the devices, the vendor id, the driver), and a line per
machine says what agreed. Read the new or changed files by hand before committing them.
"""
import ctypes
import json
import os
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PRELOAD_NAMES = ("libumockdev-preload.so.0", "libumockdev-preload.so")
CSV_HEADER = b"id,desc,vendor,driver_version,driver_date,class\n"
JSON_HEAD, JSON_TAIL, JSON_SEP = b'{"devices":[', b"]}", b'},{"id":"'


def find_preload(build_dir):
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        for line in open(cache, encoding="utf-8", errors="replace"):
            if line.startswith("UMOCKDEV_PRELOAD:FILEPATH="):
                return line.split("=", 1)[1].strip()
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=False).stdout
    for line in out.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.split(" ")[0] in PRELOAD_NAMES:
            return path
    sys.exit("umockdev's preload library not found")


def child(lib, query, out_dir):
    """Runs under the preload: writes the three texts of the tree served at /sys."""
    drv = ctypes.CDLL(lib)
    for fn in ("drv_list", "drv_find", "drv_export_csv"):
        getattr(drv, fn).restype = ctypes.c_void_p
    drv.drv_find.argtypes = [ctypes.c_char_p]
    drv.drv_free_string.argtypes = [ctypes.c_void_p]
    drv.drv_last_error.restype = ctypes.c_char_p
    for name, call in (("list", drv.drv_list), ("find", lambda: drv.drv_find(query)),
                       ("csv", drv.drv_export_csv)):
        p = call()
        if not p:
            sys.exit("%s failed: %s" % (name, drv.drv_last_error().decode()))
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(ctypes.string_at(p))
        drv.drv_free_string(p)


def json_records(text):
    assert text.startswith(JSON_HEAD) and text.endswith(JSON_TAIL), text[:80]
    inner = text[len(JSON_HEAD):-len(JSON_TAIL)]
    if not inner:
        return []
    # A quote inside a string is escaped, so the separator cannot stand inside one.
    parts = inner.split(JSON_SEP)
    recs = []
    for i, part in enumerate(parts):
        recs.append((b'{"id":"' if i > 0 else b"") + part + (b"}" if i < len(parts) - 1 else b""))
    return recs


def csv_records(text):
    assert text.startswith(CSV_HEADER), text[:80]
    body, out, start, quoted = text[len(CSV_HEADER):], [], 0, False
    for i, c in enumerate(body):
        if c == ord('"'):
            quoted = not quoted
        elif c == ord("\n") and not quoted:
            out.append(body[start:i + 1])
            start = i + 1
    assert start == len(body) and not quoted
    return out


def sort_key(rec_id):
    return (0 if rec_id.startswith("pci:") else 1, rec_id)


def sorted_records(list_text):
    """The records of a JSON list sorted by id, and the order that sorts them."""
    recs = json_records(list_text)
    ids = [json.loads(r)["id"] for r in recs]
    order = sorted(range(len(ids)), key=lambda i: sort_key(ids[i]))
    return [recs[i] for i in order], order


def unpack(archive, into):
    with tarfile.open(archive) as t:
        if hasattr(tarfile, "data_filter"):
            t.extractall(into, filter="tar")
        else:
            t.extractall(into)
    if os.path.isdir(os.path.join(into, "sys")):
        return into
    (top,) = os.listdir(into)
    return os.path.join(into, top)


def parse_lspci(text):
    fns, cur = {}, {}
    for line in text.splitlines() + [""]:
        if not line:
            if cur:
                fns[cur["Slot"]] = cur
            cur = {}
            continue
        key, _, val = line.partition(":\t")
        cur[key] = val
    return fns


def parse_usb_tsv(text):
    rows = []
    for line in text.splitlines():
        if line and not line.startswith("#"):
            c = line.split("\t")
            rows.append(dict(zip(("name", "kind", "vid", "pid", "manu", "prod", "uev", "link"), c)))
    return rows


def review(name, machine, recs):
    """Checks the stored records against the peer listings; returns a line of what agreed."""
    problems = []
    pci = {r["id"][4:]: r for r in recs if r["id"].startswith("pci:")}
    usb = {r["id"][4:]: r for r in recs if r["id"].startswith("usb:")}
    lspci = parse_lspci(open(os.path.join(machine, "lspci.txt")).read())
    if sorted(pci) != sorted(lspci):
        problems.append("PCI slots differ: %s" % sorted(set(pci) ^ set(lspci)))
    for slot, fn in lspci.items():
        r = pci.get(slot)
        if r is None:
            continue
        driver = fn.get("Driver", "")
        tail = " [%s]" % driver if driver else ""
        desc = r["desc"]
        if not desc.startswith("PCI ") or not desc.endswith(tail) or \
                (not driver and desc.endswith("]")):
            problems.append("%s: desc %r, lspci driver %r" % (slot, desc, driver))
            continue
        ids = desc[4:len(desc) - len(tail)].split(":")
        got = tuple(int(x, 16) for x in ids) if len(ids) == 2 else None
        if got != (int(fn["Vendor"], 16), int(fn["Device"], 16)):
            problems.append("%s: ids %r, lspci %s:%s" % (slot, ids, fn["Vendor"], fn["Device"]))
    devices = {}
    if os.path.exists(os.path.join(machine, "usb.tsv")):
        for row in parse_usb_tsv(open(os.path.join(machine, "usb.tsv")).read()):
            if row["kind"] == "device" and row["vid"] not in ("-", ""):
                devices[row["name"]] = row
    if sorted(usb) != sorted(devices):
        problems.append("USB devices differ: %s" % sorted(set(usb) ^ set(devices)))
    for dev, row in devices.items():
        r = usb.get(dev)
        if r is None:
            continue
        driver = row["uev"] if row["uev"] != "-" else (row["link"] if row["link"] != "-" else "")
        if ("0x" + row["vid"]).lower() not in r["vendor"].lower():
            problems.append("%s: vendor %r, idVendor %s" % (dev, r["vendor"], row["vid"]))
        if driver and not r["desc"].endswith(" [%s]" % driver):
            problems.append("%s: desc %r, driver %r" % (dev, r["desc"], driver))
    if problems:
        return "%s: %d problems\n  %s" % (name, len(problems), "\n  ".join(problems))
    return "%s: %d PCI records (slots, ids, drivers as lspci), %d USB records (devices, vendor " \
        "ids, drivers as usb.tsv)" % (name, len(pci), len(usb))


def write_expected(lib, preload, machine):
    name = os.path.basename(os.path.normpath(machine))
    query = open(os.path.join(machine, "find-query.txt"), "rb").read().rstrip(b"\n")
    with tempfile.TemporaryDirectory(prefix="kestrune-expected-") as scratch:
        root = unpack(os.path.join(machine, "sys.tar.xz"), os.path.join(scratch, "tree"))
        out = os.path.join(scratch, "out")
        os.mkdir(out)
        env = dict(os.environ, UMOCKDEV_DIR=root, LD_PRELOAD=preload)
        subprocess.run([sys.executable, __file__, "--child", lib, query, out], env=env,
                       check=True)
        texts = {k: open(os.path.join(out, k), "rb").read() for k in ("list", "find", "csv")}
    recs, order = sorted_records(texts["list"])
    lines = csv_records(texts["csv"])
    assert len(lines) == len(recs), name
    found = json_records(texts["find"])
    found_sorted = sorted(found, key=lambda r: sort_key(json.loads(r)["id"]))
    with open(os.path.join(machine, "list.json"), "wb") as f:
        f.write(JSON_HEAD + b",".join(recs) + JSON_TAIL)
    with open(os.path.join(machine, "find.json"), "wb") as f:
        f.write(JSON_HEAD + b",".join(found_sorted) + JSON_TAIL)
    with open(os.path.join(machine, "export.csv"), "wb") as f:
        f.write(CSV_HEADER + b"".join(lines[i] for i in order))
    print(review(name, machine, [json.loads(r) for r in recs]))
    print("  find %r: %d of %d records" % (query.decode(), len(found), len(recs)))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3].encode(), sys.argv[4])
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    lib = os.path.join(build, "libkestrune_drv.so")
    preload = find_preload(build)
    machines = sys.argv[2:] or sorted(
        os.path.join(HERE, d) for d in os.listdir(HERE) if os.path.isdir(os.path.join(HERE, d)))
    for machine in machines:
        write_expected(lib, preload, machine)


if __name__ == "__main__":
    main()
