#!/usr/bin/env python3
"""docs/devices.schema.json against the library's JSON: drv_list() and drv_find() on every
recorded machine's tree (tests/machines/*/sys.tar.xz, served at /sys by umockdev's preload) must
validate, and documents that differ from the library's form in one way each must not. The JSON
is taken from `kestrune-drv list` and `find`, which print the library's text and a line feed
(so that a sanitizer build runs in a process of its own).

    test_schema.py CLI PRELOAD MACHINES_DIR SCHEMA

Exits 77 (skipped) without python3-jsonschema or without any tree.
"""

import copy
import json
import os
import subprocess
import sys

import kd_machines

SKIP = 77

QUERIES = ["pci", "usb", "0x", "intel"]


def wrong_documents(good):
    """Documents that each break the library's form in one way."""
    dev = {"id": "pci:0000:00:00.0", "desc": "PCI 8086:29c0", "vendor": "Intel (8086)",
           "driver_version": "", "driver_date": "", "class": "Bridge (0x060000)"}
    cases = []

    def with_device(name, change):
        d = copy.deepcopy(dev)
        change(d)
        cases.append((name, {"devices": [d]}))

    with_device("a member missing", lambda d: d.pop("class"))
    with_device("a seventh member", lambda d: d.update(driver="ahci"))
    with_device("a number", lambda d: d.update(driver_version=3))
    with_device("null", lambda d: d.update(vendor=None))
    with_device("an id of another bus", lambda d: d.update(id="acpi:PNP0A08"))
    with_device("an id longer than its field", lambda d: d.update(id="pci:" + "0" * 124))
    with_device("a version longer than its field", lambda d: d.update(driver_version="1" * 64))
    cases.append(("no devices member", {"list": []}))
    cases.append(("another top-level member", dict(good, count=0)))
    cases.append(("devices not an array", {"devices": {}}))
    cases.append(("an array, not an object", [dev]))
    return dev, cases


def main(argv):
    try:
        import jsonschema
    except ImportError:
        print("SKIP: no jsonschema module (Debian: python3-jsonschema)")
        return SKIP
    cli, preload, machines, schema_path = argv[1:5]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []

    good = {"devices": []}
    dev, wrong = wrong_documents(good)
    for doc in (good, {"devices": [dev]}):
        for e in validator.iter_errors(doc):
            failures.append(f"the schema rejects {json.dumps(doc)}: {e.message}")
    for name, doc in wrong:
        if validator.is_valid(doc):
            failures.append(f"the schema accepts a document with {name}")

    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    trees = kd_machines.names(machines)
    for name, root in kd_machines.each(machines):
        docs = []
        for args in [["list"]] + [["find", q] for q in QUERIES]:
            proc = subprocess.run([cli] + args,
                                  env=dict(env, LD_PRELOAD=preload, UMOCKDEV_DIR=root),
                                  capture_output=True)
            docs.append((" ".join(args), proc))
        devices = 0
        for request, proc in docs:
            if proc.returncode != 0 or not proc.stdout.endswith(b"\n"):
                failures.append(f"{name}: {request}: status {proc.returncode}: {proc.stderr!r}")
                continue
            doc = json.loads(proc.stdout.decode("utf-8"))
            devices = max(devices, len(doc.get("devices", [])))
            for e in validator.iter_errors(doc):
                path = "/".join(str(p) for p in e.absolute_path)
                failures.append(f"{name}: {request}: at /{path}: {e.message}")
        print(f"{name}: {devices} devices, {len(docs)} documents")
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    if not trees:
        print(f"SKIP: no {machines}/*/sys.tar.xz (the schema's own cases passed)")
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
