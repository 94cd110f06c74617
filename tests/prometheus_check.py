#!/usr/bin/env python3
"""The two halves of scripts/check-prometheus.sh that are easier in Python.

    prometheus_check.py expect OUT.json NAME=TREE...
        Runs under umockdev's preload, with KESTRUNE_DRV_LIBRARY naming the library built for
        the test: for each tree (a directory holding sys/) served at /sys, the devices of
        drv_plat_enumerate through the Python binding, counted in all and by bound driver, and
        the same counts taken independently from the peer listings beside a recorded tree
        (lspci.txt and usb.tsv), which must agree. Writes {NAME: {"count": N, "drivers":
        {DRIVER: N}, "series": [[LABELS, N]...]}} to OUT.json: the label sets of the
        kestrune_drv_device_info series, each with the number of devices that have it.

    prometheus_check.py rules URL RULE_FILE NAME TIMEOUT
        Asks the Prometheus server at URL which rules it loaded (/api/v1/rules, which answers
        once the configuration is loaded) until it answers or TIMEOUT seconds have passed.
        Status 0 when every group of RULE_FILE (YAML) is loaded from RULE_FILE with the same
        rules in the same order; 1 otherwise, with a message that names the file as NAME.

    prometheus_check.py changes EXPECTED.json NAME BEFORE AFTER
        Runs as `expect` does: the devices of the trees BEFORE and AFTER matched by id, and
        the number added, removed and changed (in one of the JSON's six members) from one to
        the other, written into EXPECTED.json as NAME's "changes": what the collector's history
        must count.

    prometheus_check.py query URL EXPECTED.json TIMEOUT [history | details]
        Asks the Prometheus server at URL (its HTTP API, /api/v1/query) until the answers equal
        what EXPECTED.json says or TIMEOUT seconds have passed; prints every query and its
        answer. Status 0 when all agree, 1 otherwise. With "history", only the queries of the
        collectors' histories (the "changes" of EXPECTED.json) are asked; with "details",
        only those of the details tree's link (its "link", "x16" or "x8") and its alerts.
"""
import collections
import json
import os
import sys
import time
import urllib.parse
import urllib.request

from kd_text import characters


def peer_counts(machine_dir):
    """Devices by driver from lspci.txt and usb.tsv: what lspci and the USB listing report."""
    drivers = collections.Counter()
    with open(os.path.join(machine_dir, "lspci.txt"), encoding="utf-8") as f:
        for block in f.read().split("\n\n"):
            fields = dict(line.split(":\t", 1) for line in block.splitlines() if ":\t" in line)
            if "Slot" in fields:
                drivers[fields.get("Driver", "")] += 1
    with open(os.path.join(machine_dir, "usb.tsv"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            cols = line.rstrip("\n").split("\t")
            if cols[1] == "device":
                drivers["" if cols[7] == "-" else cols[7]] += 1
    return drivers


def label_text(field):
    """A record's field as a label value in Prometheus: each byte of an ill-formed UTF-8
    sequence and each control character but the line feed (C0, DEL, C1) as U+FFFD."""
    out = []
    for c in characters(field):
        control = c is not None and c != "\n" and (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F)
        out.append("\ufffd" if c is None or control else c)
    return "".join(out)


def series(dev):
    """The labels of a device's kestrune_drv_device_info series; an empty value is no label."""
    labels = {"id": dev.id, "bus": dev.id.split(":", 1)[0], "vendor": dev.vendor,
              "class": dev.class_, "driver": dev.driver, "driver_version": dev.driver_version,
              "desc": dev.desc}
    return {k: label_text(v) for k, v in labels.items() if v}


def binding():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "bindings", "python"))
    import kestrune_drv
    return kestrune_drv


def changes(out, name, before, after):
    kestrune_drv = binding()
    trees = []
    for tree in (before, after):
        os.environ["UMOCKDEV_DIR"] = tree
        trees.append({d.id: {k: v for k, v in d.as_dict().items() if k in kestrune_drv.FIELDS}
                      for d in kestrune_drv.list_devices()})
    old, new = trees
    counts = {"added": len(new.keys() - old.keys()), "removed": len(old.keys() - new.keys()),
              "changed": sum(old[i] != new[i] for i in old.keys() & new.keys())}
    with open(out, encoding="utf-8") as f:
        expected = json.load(f)
    expected[name]["changes"] = counts
    with open(out, "w", encoding="utf-8") as f:
        json.dump(expected, f, indent=1, sort_keys=True)
    print("  %s: %s" % (name, ", ".join("%d %s" % (n, k) for k, n in counts.items())))


def expect(out, pairs):
    kestrune_drv = binding()

    result = {}
    for pair in pairs:
        name, tree = pair.split("=", 1)
        os.environ["UMOCKDEV_DIR"] = tree
        devices = kestrune_drv.list_devices()
        drivers = collections.Counter(label_text(d.driver) for d in devices)
        machine = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                               "machines", name)
        if os.path.exists(os.path.join(machine, "lspci.txt")):
            peers = peer_counts(machine)
            if peers != drivers:
                sys.exit("%s: the library's records %s, the peer listings %s" %
                         (name, dict(drivers), dict(peers)))
        # Devices whose labels are equal once made valid UTF-8 are one series.
        merged = collections.Counter(json.dumps(series(d), sort_keys=True) for d in devices)
        result[name] = {"count": sum(drivers.values()), "drivers": dict(drivers),
                        "series": sorted(([json.loads(l), n] for l, n in merged.items()),
                                         key=lambda s: json.dumps(s[0], sort_keys=True))}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, indent=1, sort_keys=True)


def ask(url, promql):
    q = urllib.parse.urlencode({"query": promql})
    with urllib.request.urlopen("%s/api/v1/query?%s" % (url, q), timeout=5) as r:
        body = json.load(r)
    if body.get("status") != "success":
        raise RuntimeError("%s: %s" % (promql, body))
    return [(item["metric"], item["value"][1]) for item in body["data"]["result"]]


def rules(url, rule_file, name, timeout):
    try:
        import yaml
    except ImportError:
        sys.exit("prometheus_check.py: no yaml module for %s (python3-yaml: scripts/setup.sh "
                 "--prometheus)" % sys.executable)
    with open(rule_file, encoding="utf-8") as f:
        wanted = [(g["name"], [r.get("alert") or r.get("record") for r in g.get("rules") or []])
                  for g in yaml.safe_load(f)["groups"]]
    deadline = time.monotonic() + float(timeout)
    while True:
        try:
            with urllib.request.urlopen("%s/api/v1/rules" % url, timeout=5) as r:
                body = json.load(r)
            if body.get("status") == "success":
                break
            error = str(body)
        except (OSError, ValueError) as e:
            error = str(e)
        if time.monotonic() >= deadline:
            print("%s: no answer from %s/api/v1/rules in %s s (%s)" % (name, url, timeout, error))
            return 1
        time.sleep(0.5)
    loaded = {(g["name"], g["file"]): [r["name"] for r in g["rules"]]
              for g in body["data"]["groups"]}
    missing = 0
    for group, names in wanted:
        got = loaded.get((group, rule_file))
        ok = got == names
        missing += not ok
        print("%s group %s of %s: %s" % ("OK  " if ok else "FAIL", group, name,
                                         ", ".join(got) if got is not None else "not loaded"))
        if not ok:
            print("       want %s" % ", ".join(names))
    if missing:
        print("%s: %d of its %d rule groups not loaded from %s; Prometheus loaded: %s" % (
            name, missing, len(wanted), rule_file,
            ", ".join("%s (%s)" % k for k in sorted(loaded)) or "no rule group"))
    return 1 if missing else 0


def by(rows, *labels):
    """{(label values...): value} of an instant vector, a missing label as ""; "labels" stands
    for the series' own labels (all but __name__, job and instance) as JSON."""
    def value(m, l):
        if l != "labels":
            return m.get(l, "")
        own = {k: v for k, v in m.items() if k not in ("__name__", "job", "instance")}
        return json.dumps(own, sort_keys=True)
    return {tuple(value(m, l) for l in labels): v for m, v in rows}


def history_checks(expected):
    """The counters of each collector that keeps a history, and the alerts of its changes."""
    for m in sorted(expected):
        counts = expected[m].get("changes")
        if counts is None:
            continue
        yield ('kestrune_drv_changes_total{instance="%s"}' % m, ("kind",),
               {(k,): str(n) for k, n in counts.items()})
        # Each run so far saw a change or began the history: the last change is its time.
        yield ('kestrune_drv_last_change_timestamp_seconds{instance="%s"} - '
               'kestrune_drv_inventory_timestamp_seconds' % m, (), {(): "0"})
        for alert, kind in (("KestruneDrvDeviceRemoved", "removed"),
                            ("KestruneDrvDeviceChanged", "changed")):
            yield ('ALERTS{alertname="%s", instance="%s"}' % (alert, m), ("alertstate",),
                   {("firing",): "1"} if counts[kind] > 0 else {})


def details_checks(expected):
    """The network card of the details tree (tests/support/trees.sh) at x16, then narrowed to
    x8 at 8 GT/s: its width, and the alerts of the narrowed link."""
    for m in sorted(expected):
        link = expected[m].get("link")
        if link is None:
            continue
        nic = 'id="pci:0000:41:00.0", instance="%s"' % m
        narrowed = link == "x8"
        yield ("kestrune_drv_pci_current_link_width{%s}" % nic, (),
               {(): "8" if narrowed else "16"})
        yield ("kestrune_drv_pci_link_limit_width{%s}" % nic, (), {(): "16"})
        for alert in ("KestruneDrvPcieLinkNarrowed", "KestruneDrvPcieLinkSlow"):
            yield ('ALERTS{alertname="%s", %s}' % (alert, nic), ("alertstate",),
                   {("firing",): "1"} if narrowed else {})


def checks(expected, history=False):
    """(query, labels it is grouped by, the answer wanted) for every check."""
    if history == "details":
        yield from details_checks(expected)
        return
    yield from history_checks(expected)
    if history:
        return
    machines = sorted(expected)

    failed = [m for m in machines if expected[m].get("success", 1) == 0]
    # A series counts the devices that have its labels: sums count devices, not count().
    yield ("sum(kestrune_drv_device_info)", (),
           {(): str(sum(expected[m]["count"] for m in machines))})
    yield ("sum by (instance) (kestrune_drv_device_info)", ("instance",),
           {(m,): str(expected[m]["count"]) for m in machines if expected[m]["count"] > 0})
    yield ("sum by (instance, driver) (kestrune_drv_device_info)", ("instance", "driver"),
           {(m, d): str(n) for m in machines for d, n in expected[m]["drivers"].items()})
    # A failed inventory has no device counts, only its success (0) and timestamp.
    # Every label of every device, as the library's records hold it made valid UTF-8, and the
    # number of devices with those labels.
    yield ("kestrune_drv_device_info", ("instance", "labels"),
           {(m, json.dumps(l, sort_keys=True)): str(n) for m in machines
            for l, n in expected[m].get("series", [])})
    yield ("sum by (instance) (kestrune_drv_devices)", ("instance",),
           {(m,): str(expected[m]["count"]) for m in machines if m not in failed})
    yield ("kestrune_drv_inventory_success", ("instance",),
           {(m,): str(expected[m].get("success", 1)) for m in machines})
    yield ("node_textfile_scrape_error", ("instance",), {(m,): "0" for m in machines})
    yield ("up", ("instance",), {(m,): "1" for m in machines})
    # The fleet queries of docs/deploy.md, and the alert of docs/prometheus/kestrune_drv.rules.yml.
    def versions(match):
        found = collections.Counter()
        for m in machines:
            for l, n in expected[m].get("series", []):
                if match(l):
                    found[(m, l.get("driver", ""), l["driver_version"])] += n
        return {k: str(n) for k, n in found.items()}
    yield ('sum by (instance, driver, driver_version) '
           '(kestrune_drv_device_info{driver_version!=""})',
           ("instance", "driver", "driver_version"), versions(lambda l: "driver_version" in l))
    yield ('sum by (instance) '
           '(kestrune_drv_device_info{driver="e1000e", driver_version="0.3.3.3-k2"})',
           ("instance",),
           {(k[0],): n for k, n in versions(
               lambda l: l.get("driver") == "e1000e" and
               l.get("driver_version") == "0.3.3.3-k2").items()})
    yield ('sum by (instance) (kestrune_drv_device_info{driver=""})', ("instance",),
           {(m,): str(expected[m]["drivers"][""]) for m in machines
            if expected[m]["drivers"].get("", 0) > 0})
    yield ('ALERTS{alertname="KestruneDrvInventoryFailed"}', ("instance", "alertstate"),
           {(m, "pending"): "1" for m in failed})



def query(url, expected_file, timeout, history=False):
    with open(expected_file, encoding="utf-8") as f:
        expected = json.load(f)
    deadline = time.monotonic() + float(timeout)
    pending = list(checks(expected, history))
    answers = {}
    while pending and time.monotonic() < deadline:
        still = []
        for promql, labels, want in pending:
            try:
                got = by(ask(url, promql), *labels)
            except (OSError, RuntimeError) as e:
                got = {"error": str(e)}
            answers[promql] = got
            if got != want:
                still.append((promql, labels, want))
        pending = still
        if pending:
            time.sleep(0.5)
    for promql, labels, want in checks(expected, history):
        ok = all(p[0] != promql for p in pending)
        print("%s %s" % ("OK  " if ok else "FAIL", promql))
        got = answers.get(promql, {})
        keys = sorted(set(got) | set(want), key=str)
        if "labels" in labels:
            # Series by the hundred: the agreeing ones counted per instance, shown for the
            # hostile tree and where several devices have one label set only.
            agree = collections.Counter(k[0] for k in keys if got.get(k) == want.get(k))
            print("       series that agree: %s" % ", ".join(
                "%s %d" % (m, n) for m, n in sorted(agree.items())))
            keys = [k for k in keys if got.get(k) != want.get(k) or k[0] == "hostile" or
                    want.get(k) != "1"]
        for key in keys:
            mark = "" if got.get(key) == want.get(key) else "   <- want %s" % want.get(key)
            print("       %s = %s%s" % (dict(zip(labels, key)) if labels else "", got.get(key),
                                        mark))
    return 1 if pending else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "expect":
        expect(argv[2], argv[3:])
        return 0
    if len(argv) == 6 and argv[1] == "rules":
        return rules(argv[2], argv[3], argv[4], argv[5])
    if len(argv) == 6 and argv[1] == "changes":
        changes(argv[2], argv[3], argv[4], argv[5])
        return 0
    if len(argv) in (5, 6) and argv[1] == "query" and argv[5:] in ([], ["history"], ["details"]):
        return query(argv[2], argv[3], argv[4], argv[5] if len(argv) == 6 else False)
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
