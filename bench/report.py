#!/usr/bin/env python3
"""Turns the results of scripts/bench.sh into tables and checks the targets.

    report.py RESULTS_DIR

RESULTS_DIR holds meta.env, one directory per tree size N (0 is the empty tree whose system
calls and instructions are subtracted as the per-request baseline) and real/ for this machine's
/sys. Prints Markdown. A missed target prints FAIL; the exit status stays 0.
"""
import json
import os
import re
import sys

# Tools measured in one process: benchmark name (None: not in Google Benchmark), label, key of
# the strace/callgrind files. The other library builds (baseline, stdio, variants) follow
# drv_export_csv, in the order meta.env names them.
TOOLS_HEAD = [
    ("floor", "floor", "floor"),
    ("floor_min", "floor-min", "floor_min"),
    ("naive_floor", "naive floor", "naive"),
    ("drv_list", "drv_list", "list"),
    ("drv_find", "drv_find (zorba)", "find"),
    ("drv_export_csv", "drv_export_csv", "csv"),
]
TOOLS_TAIL = [
    ("libudev", "libudev", "udev"),
    (None, "lspci -k -mm -n (process, per PCI function)", "lspci"),
]
PROCESSES = ["kestrune-drv list", "kestrune-drv list, baseline", "kestrune-drv details",
             "kestrune-drv facts", "kestrune-drv table", "kestrune-drv metrics", "lspci -k -mm -n",
             "floor", "floor-min"]
# Each job against the one whose reading it repeats: facts and metrics read the details too.
JOBS = [("kestrune-drv facts", "kestrune-drv details"), ("kestrune-drv table", "kestrune-drv list"),
        ("kestrune-drv metrics", "kestrune-drv details")]
LSPCI = "lspci -k -mm -n"

# Targets of the back-end at the floor of sysfs.
SYSCALLS_MAX = 7.0        # per device, N = 1,000 and 10,000
PCI_SYSCALLS_MAX = 4.0    # per PCI function, likewise
BASELINE_TIME_MAX = 0.85  # drv_list time per device against the baseline build's, medians
FLOOR_MIN_TIME_MAX = 1.15  # drv_list time against floor-min's, medians
INSTRUCTIONS_MAX = 6519   # user-space instructions per device
JOB_TIME_MAX = 1.15       # the command's other jobs against its list, whole processes, N = 10,000
DIFF_SPEEDUP_MIN = 3.0    # diff of two 100,000-device inventories against a Python dict diff


def read_meta(out):
    meta, also = {}, []
    with open(os.path.join(out, "meta.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.startswith("also."):
                also.append((key[5:], value))
            else:
                meta[key] = value
    return meta, also


def trees(out):
    ns = sorted(int(d) for d in os.listdir(out) if d.isdigit() and int(d) > 0)
    return ns + (["real"] if os.path.isdir(os.path.join(out, "real")) else [])


def counts(out, tree):
    """(PCI functions, USB devices) of a tree, as the floor counts them."""
    try:
        with open(os.path.join(out, str(tree), "counts.txt")) as f:
            m = re.search(r"(\d+) PCI, (\d+) USB", f.read())
    except OSError:
        m = None
    return (int(m.group(1)), int(m.group(2))) if m else (None, None)


def gbench(out, tree):
    """{name: {"min"|"median"|"max": seconds per request, "allocs": n, "records": n}}"""
    path = os.path.join(out, str(tree), "gbench.json")
    if not os.path.exists(path):
        return {}
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    res = {}
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "aggregate" or b.get("error_occurred"):
            continue
        name = b["run_name"].split("/")[0]
        agg = b["aggregate_name"]
        r = res.setdefault(name, {})
        if agg in ("min", "median", "max"):
            r[agg] = b["real_time"] * scale[b.get("time_unit", "ns")]
        if agg == "median":
            r["allocs"] = b.get("allocs")
            r["records"] = b.get("records")
    return res


def outputs(out, tree):
    """{build name: "drv_list same bytes, ..."}: bench_drv's comparison of each other build's
    texts with the current build's."""
    try:
        with open(os.path.join(out, str(tree), "gbench.json")) as f:
            ctx = json.load(f).get("context", {})
    except (OSError, ValueError):
        return {}
    return {k[7:]: v for k, v in ctx.items() if k.startswith("output:")}


def strace(out, tree, key):
    """The counts of bench/syscalls.py for one request, or None."""
    path = os.path.join(out, str(tree), "strace-%s.json" % key)
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def request_calls(d):
    """The system calls of one request itself (between one_request's marks), or None."""
    return (d.get("strace") or {}).get("request")


def instructions(out, tree, key):
    path = os.path.join(out, str(tree), "ir-%s.txt" % key)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().split()
    return int(text[0]) if text else None


def hyperfine(tree_dir):
    """{command: {"min", "median", "max", "mean", "stddev", "times"}}, the runs of every round
    (hyperfine-R.json) pooled."""
    times = {}
    for name in sorted(os.listdir(tree_dir)) if os.path.isdir(tree_dir) else []:
        if not re.match(r"^hyperfine(-\d+)?\.json$", name):
            continue
        try:
            with open(os.path.join(tree_dir, name)) as f:
                data = json.load(f)
        except ValueError:
            continue
        for r in data.get("results", []):
            times.setdefault(r["command"], []).extend(r.get("times") or [])
    res = {}
    for cmd, ts in times.items():
        if not ts:
            continue
        ts = sorted(ts)
        k = len(ts)
        mean = sum(ts) / k
        res[cmd] = {"min": ts[0], "max": ts[-1], "mean": mean, "times": ts,
                    "median": ts[k // 2] if k % 2 else (ts[k // 2 - 1] + ts[k // 2]) / 2,
                    "stddev": (sum((t - mean) ** 2 for t in ts) / (k - 1)) ** 0.5 if k > 1 else 0}
    return res


def diff_figures(out):
    """The diff step: median times by command name and the largest resident sets, in KiB."""
    d = os.path.join(out, "diff")
    times, rss = {}, {}
    try:
        with open(os.path.join(d, "hyperfine.json")) as f:
            for r in json.load(f)["results"]:
                times[r["command"]] = r["median"]
    except (OSError, ValueError, KeyError):
        pass
    for key in ("kd", "py"):
        try:
            with open(os.path.join(d, "rss-%s.txt" % key)) as f:
                rss[key] = max(int(x) for x in f.read().split() if x.isdigit())
        except (OSError, ValueError):
            pass
    return times, rss


def per(value_t, value_0, n):
    if value_t is None or value_0 is None or not n:
        return None
    return (value_t - value_0) / n


def fmt_time(s):
    if s is None:
        return "-"
    if s >= 1:
        return "%.2f s" % s
    if s >= 1e-3:
        return "%.2f ms" % (s * 1e3)
    return "%.1f us" % (s * 1e6)


def fmt_us(s):
    return "-" if s is None else "%.2f" % (s * 1e6)


def fmt_num(x, digits=1):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return "{:,.0f}".format(x)
    return ("%%.%df" % digits) % x


def fmt_pct(x):
    return "-" if x is None else "%.0f%%" % (x * 100)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(x, digits=2):
    return "-" if x is None else "%.*fx" % (digits, x)


def tree_name(tree):
    return "real /sys" if tree == "real" else str(tree)


def main():
    out = sys.argv[1]
    meta, also = read_meta(out)
    tools = TOOLS_HEAD + [(name + ":drv_list", label, "lib-" + name) for name, label in also]
    tools += TOOLS_TAIL
    ts = trees(out)
    ns = [t for t in ts if t != "real"]
    lines = []
    emit = lines.append

    emit("Machine: %s, %s cores, kernel %s." % (meta.get("cpu", "?"), meta.get("nproc", "?"),
                                              meta.get("kernel", "?")))
    emit("Library: commit %s. Trees served by: %s." % (meta.get("commit", "?"),
                                                      meta.get("how", "?")))
    if meta.get("baseline"):
        emit("Baseline: the library of commit %s, built beside the current one." % meta["baseline"])
    if meta.get("stdio"):
        emit("stdio row: the library of commit %s (stdio, absolute paths, stat per entry)."
             % meta["stdio"])
    for name, label in also:
        if name.startswith("variant-"):
            emit("Variant %s: %s." % (name[8:], label.split("(", 1)[-1].rstrip(")")))
    emit("Times: real time of one request; min/median/max over %s repetitions, each the mean of "
         "its iterations; spread = (max - min) / median. System calls (strace -f) and user-space "
         "instructions (callgrind, inside the request) per device are (run on the tree - run on "
         "the empty tree) / devices; PCI and USB: the calls made while that bus directory is "
         "open, likewise, per PCI function and per USB device. lspci: the whole process, per PCI "
         "function. Allocations: malloc/calloc/realloc calls of one request."
         % meta.get("reps", "?"))
    summary_at = len(lines)
    emit("")
    emit("All rows:")
    emit("")
    emit("| tool | N | per request median | per device (us) min / median / max | spread "
         "| syscalls / device | PCI / function | USB / device | allocs / request "
         "| instructions / device | x floor-min (time) | x baseline (time) |")
    emit("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")

    data = {}  # (key, tree) -> dict
    for t in ts:
        gb = gbench(out, t)
        n_pci, n_usb = counts(out, t)
        n_all = None if n_pci is None else n_pci + n_usb
        for bname, label, key in tools:
            g = gb.get(bname) if bname else None
            st_t, st_0 = strace(out, t, key), strace(out, 0, key)
            ir_t, ir_0 = instructions(out, t, key), instructions(out, 0, key)
            n = n_pci if key == "lspci" else n_all
            get = lambda s, k: s.get(k) if s else None
            # The empty tree's walk of a bus that this tree lacks (no USB on a machine without
            # one) is no part of this tree's fixed cost.
            fixed = get(st_0, "total")
            for bus in ("pci", "usb"):
                if fixed is not None and st_t and not st_t.get(bus):
                    fixed -= st_0.get(bus, 0)
            # lspci and libudev list a bus first and read its devices after: no split.
            walker = key not in ("lspci", "udev")
            d = {"g": g or {}, "n": n,
                 "sys": per(get(st_t, "total"), fixed, n),
                 "sys_pci": per(get(st_t, "pci"), get(st_0, "pci"), n_pci) if walker else None,
                 "sys_usb": per(get(st_t, "usb"), get(st_0, "usb"), n_usb) if walker else None,
                 "sys_other": per(get(st_t, "other"), get(st_0, "other"), n) if walker else None,
                 "ir": per(ir_t, ir_0, n), "strace": st_t, "strace0": st_0}
            if g is None and d["sys"] is None and d["ir"] is None:
                continue
            data[(key, t)] = d

    def tm(key, t, agg="median"):
        d = data.get((key, t))
        return d["g"].get(agg) if d else None

    for t in ts:
        for bname, label, key in tools:
            d = data.get((key, t))
            if d is None:
                continue
            g, n = d["g"], d["n"]
            pd = lambda s: None if s is None or not n else s / n
            spread = ratio(None if g.get("max") is None or g.get("min") is None
                           else g["max"] - g["min"], g.get("median"))
            emit("| %s | %s | %s | %s / %s / %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, tree_name(t) if t != "real" else "real (%s)" % n, fmt_time(g.get("median")),
                fmt_us(pd(g.get("min"))), fmt_us(pd(g.get("median"))), fmt_us(pd(g.get("max"))),
                fmt_pct(spread), fmt_num(d["sys"], 2), fmt_num(d["sys_pci"], 2),
                fmt_num(d["sys_usb"], 2), fmt_num(g.get("allocs"), 0), fmt_num(d["ir"], 0),
                fmt_ratio(ratio(g.get("median"), tm("floor_min", t))),
                fmt_ratio(ratio(g.get("median"), tm("lib-baseline", t)))))
            if key == "udev" and g.get("records") is not None and data.get(("list", t)):
                expected = data[("list", t)]["g"].get("records")
                if expected is not None and g["records"] != expected:
                    emit("| (libudev saw %d devices, drv_list %d: it does not take this tree as "
                         "sysfs) | | | | | | | | | | | |" % (g["records"], expected))

    # Whole processes.
    emit("")
    emit("Whole processes (hyperfine -N; min / median / max of the runs):")
    emit("")
    emit("| process | tree | devices | per run min / median / max | per device median (us) "
         "| x floor-min process | lspci / this |")
    emit("|---|---|---:|---|---:|---:|---:|")
    proc = {}
    for t in ts:
        hf = hyperfine(os.path.join(out, str(t)))
        if not hf:
            continue
        n_pci, n_usb = counts(out, t)
        devices = (n_pci + n_usb) if n_pci is not None else (t if t != "real" else 0)
        for cmd in PROCESSES:
            r = hf.get(cmd)
            if r is None:
                continue
            proc[(cmd, t)] = r
            fl, ls = hf.get("floor-min"), hf.get(LSPCI)
            emit("| %s | %s | %d | %s / %s / %s | %s | %s | %s |" % (
                cmd, "this machine's /sys" if t == "real" else "synthetic %d" % t, devices,
                fmt_time(r["min"]), fmt_time(r["median"]), fmt_time(r["max"]),
                fmt_us(r["median"] / devices if devices else None),
                fmt_ratio(ratio(r["median"], fl["median"] if fl else None)),
                fmt_ratio(ratio(ls["median"] if ls else None, r["median"]))))

    # The rows that the closing table compares, per tree.
    summary = ["", "Summary (per device; time: median of the rounds and their spread; lspci: the "
               "whole process per PCI function, its time from hyperfine):", "",
               "| tool | N | syscalls / request | syscalls / device | PCI / function "
               "| USB / device | time / device (us) | spread | instructions / device "
               "| allocs / request |",
               "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    rows = [("lib-baseline", None), ("list", "drv_list (new build)"), ("floor", None),
            ("floor_min", None), ("udev", None), ("lspci", "lspci -k -mm -n (process)")]
    labels = {key: label for _, label, key in tools}
    for t in ts:
        for key, label in rows:
            d = data.get((key, t))
            if d is None:
                continue
            g, n = d["g"], d["n"]
            med = g.get("median")
            spread = ratio(None if g.get("max") is None or g.get("min") is None
                           else g["max"] - g["min"], med)
            if key == "lspci":
                r = proc.get((LSPCI, t))
                med, spread = (r["median"], ratio(r["max"] - r["min"], r["median"])) if r else \
                    (None, None)
            summary.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label or labels.get(key, key),
                tree_name(t) if t != "real" else "real (%s)" % n,
                fmt_num(request_calls(d), 0), fmt_num(d["sys"], 2),
                fmt_num(d["sys_pci"], 2), fmt_num(d["sys_usb"], 2),
                fmt_us(med / n if med is not None and n else None), fmt_pct(spread),
                fmt_num(d["ir"], 0), fmt_num(g.get("allocs"), 0)))
    lines[summary_at:summary_at] = summary

    # Which system calls a device costs.
    for focus in [t for t in (1000, "real") if t in ts] or ns[-1:]:
        emit("")
        emit("System calls per device on %s, by call (empty-tree run subtracted; PCI per "
             "function and USB per device while that bus directory is open):" % (
                 "this machine's /sys" if focus == "real" else "N=%d" % focus))
        emit("")
        n_pci, n_usb = counts(out, focus)
        for bname, label, key in tools:
            d = data.get((key, focus))
            if d is None or d["strace"] is None or d["strace0"] is None:
                continue

            def calls(part, n):
                got, base = d["strace"].get(part, {}), dict(d["strace0"].get(part, {}))
                if part == "calls":
                    for bus in ("pci", "usb"):  # the empty tree's walk of a bus this one lacks
                        if not d["strace"].get(bus):
                            for c, v in d["strace0"].get(bus + "_calls", {}).items():
                                base[c] = base.get(c, 0) - v
                if not n:
                    return "-"
                parts = []
                for call in sorted(got, key=lambda c: -(got[c] - base.get(c, 0))):
                    v = (got[call] - base.get(call, 0)) / n
                    if abs(v) >= 0.005:
                        parts.append("%s %.2f" % (call, v))
                return ", ".join(parts) or "none"

            text = "- %s: %s" % (label, calls("calls", d["n"]))
            if d["sys_pci"] is not None:
                text += "; PCI: %s; USB: %s; outside the walks: %s" % (
                    calls("pci_calls", n_pci), calls("usb_calls", n_usb),
                    fmt_num(d["sys_other"], 2))
            emit(text)

    # Each other build against the current one, in the same run.
    others = [(name, label) for name, label in also]
    if others:
        emit("")
        emit("Other builds against drv_list of the current build (same runs, interleaved): the "
             "difference of the medians per device, and whether the two builds' rounds overlap "
             "(min to max); instructions per device, difference.")
        emit("")
        emit("| build | N | drv_list median (us/device) | this median (us/device) | this / drv_list "
             "| rounds | instructions / device, this - drv_list |")
        emit("|---|---:|---:|---:|---:|---|---:|")
        for name, label in others:
            for t in ts:
                a, b = data.get(("list", t)), data.get(("lib-" + name, t))
                if not a or not b or not a["g"] or not b["g"]:
                    continue
                n = a["n"]
                ga, gb_ = a["g"], b["g"]
                if ga.get("min") is None or gb_.get("min") is None:
                    continue
                apart = gb_["min"] > ga["max"] or ga["min"] > gb_["max"]
                faster = "this faster" if gb_["median"] < ga["median"] else "drv_list faster"
                ir = None if a["ir"] is None or b["ir"] is None else b["ir"] - a["ir"]
                emit("| %s | %s | %s | %s | %s | %s | %s |" % (
                    label, tree_name(t), fmt_us(ga["median"] / n if n else None),
                    fmt_us(gb_["median"] / n if n else None),
                    fmt_ratio(ratio(gb_["median"], ga["median"]), 3),
                    ("apart (%s)" % faster) if apart else "overlap (within the spread)",
                    fmt_num(ir, 0)))

    # The texts of the other builds.
    same = {}  # build name -> [trees whose three texts were the same bytes]
    differ = {}
    if also:
        emit("")
        emit("Texts of the other builds against the current build's, on the same tree:")
        emit("")
        for t in ts:
            for name, verdict in sorted(outputs(out, t).items()):
                emit("- %s, %s: %s" % (name, tree_name(t), verdict))
                ok = all(part.split(" ", 1)[1].startswith("same bytes")
                         for part in verdict.split(", "))
                (same if ok else differ).setdefault(name, []).append(tree_name(t))

    # Targets.
    emit("")
    emit("Targets:")
    emit("")
    if "DISTORTED" in meta.get("how", ""):
        emit("(The trees were served through the umockdev preload: the in-process figures below "
             "are distorted.)")
        emit("")

    def check(ok, text):
        if ok is None:
            emit("- SKIP %s (not measured)" % text)
        else:
            emit("- %s %s" % ("PASS" if ok else "FAIL", text))

    big = [n for n in (1000, 10000) if n in ns]
    for n in big:
        lst = data.get(("list", n), {})
        v = lst.get("sys")
        check(None if v is None else v <= SYSCALLS_MAX,
              "N=%d: drv_list system calls per device at most %.1f: %s"
              % (n, SYSCALLS_MAX, fmt_num(v, 2)))
        v = lst.get("sys_pci")
        check(None if v is None else v <= PCI_SYSCALLS_MAX,
              "N=%d: drv_list system calls per PCI function at most %.1f: %s (USB: %s per device)"
              % (n, PCI_SYSCALLS_MAX, fmt_num(v, 2), fmt_num(lst.get("sys_usb"), 2)))
    for n in big:
        r = ratio(tm("list", n), tm("lib-baseline", n))
        check(None if r is None else r <= BASELINE_TIME_MAX,
              "N=%d: drv_list time per device at most %.2fx the baseline build's: %s of the "
              "medians (%s of the minima)" % (n, BASELINE_TIME_MAX, fmt_ratio(r, 3),
                                              fmt_ratio(ratio(tm("list", n, "min"),
                                                              tm("lib-baseline", n, "min")), 3)))
    for n in big:
        r = ratio(tm("list", n), tm("floor_min", n))
        check(None if r is None else r <= FLOOR_MIN_TIME_MAX,
              "N=%d: drv_list time per device within %.2fx of floor-min: %s of the medians (%s of "
              "the minima)" % (n, FLOOR_MIN_TIME_MAX, fmt_ratio(r, 3),
                               fmt_ratio(ratio(tm("list", n, "min"), tm("floor_min", n, "min")),
                                         3)))
    for job, base in JOBS:
        lst, j = proc.get((base, 10000)), proc.get((job, 10000))
        r = ratio(j and j["median"], lst and lst["median"])
        check(None if r is None else r <= JOB_TIME_MAX,
              "N=10000: %s within %.2fx of %s, whole processes: %s of the medians"
              % (job, JOB_TIME_MAX, base, fmt_ratio(r, 3)))
    times, rss = diff_figures(out)
    kd, py = times.get("kestrune-drv diff"), times.get("python3 dict diff")
    r = ratio(py, kd)
    check(None if r is None or "kd" not in rss or "py" not in rss
          else r >= DIFF_SPEEDUP_MIN and rss["kd"] <= rss["py"],
          "diff of two inventories of 100,000 devices at least %.0fx faster than a Python dict "
          "diff and within its memory: %s faster (%s against %s, medians), largest resident set "
          "%s MiB against %s MiB" % (
              DIFF_SPEEDUP_MIN, fmt_ratio(r, 2), fmt_time(kd) if kd else "-",
              fmt_time(py) if py else "-",
              fmt_num(rss["kd"] / 1024, 0) if "kd" in rss else "-",
              fmt_num(rss["py"] / 1024, 0) if "py" in rss else "-"))
    # details beside list: what reading each device's details costs (no target; the system-call
    # budget of CI holds the calls).
    for n in big:
        lst, det = proc.get(("kestrune-drv list", n)), proc.get(("kestrune-drv details", n))
        calls = {}
        for job in ("list", "details"):
            st, st0 = strace(out, n, "cli-" + job), strace(out, 0, "cli-" + job)
            calls[job] = (st["total"] - st0["total"]) / n if st and st0 else None
        emit("- N=%d: kestrune-drv details %s of kestrune-drv list, whole processes by the "
             "medians; system calls per device beyond the empty tree's: details %s, list %s" % (
                 n, fmt_ratio(ratio(det and det["median"], lst and lst["median"]), 3),
                 "%.2f" % calls["details"] if calls["details"] is not None else "-",
                 "%.2f" % calls["list"] if calls["list"] is not None else "-"))
    k, b, l = (proc.get((c, "real")) for c in ("kestrune-drv list", "kestrune-drv list, baseline",
                                               LSPCI))
    rk = ratio(l and l["median"], k and k["median"])
    rb = ratio(l and l["median"], b and b["median"])
    def mean_se(r):  # the mean of the runs and its standard error
        if not r or not r.get("times") or r.get("stddev") is None:
            return "-"
        return "%s +- %s" % (fmt_time(r["mean"]), fmt_time(r["stddev"] / len(r["times"]) ** 0.5))

    # Behind by the medians but not by more than twice the standard error of the means'
    # difference counts as the same ground (two identical builds differ that much).
    level = None
    if rk is not None and rb is not None:
        gap = k["mean"] - b["mean"]
        se = (k["stddev"] ** 2 / len(k["times"]) + b["stddev"] ** 2 / len(b["times"])) ** 0.5
        level = rk >= rb or gap <= 2 * se
    check(level,
          "this machine's /sys: kestrune-drv list against lspci -k -mm -n, whole processes, no "
          "worse than the baseline build's: %s faster than lspci by the medians (baseline %s; "
          "means %s against the baseline's %s; behind only within twice the standard error "
          "counts as level)" % (fmt_ratio(rk, 2), fmt_ratio(rb, 2), mean_se(k), mean_se(b)))
    for n in big:
        d = data.get(("list", n))
        ir = d and d["ir"]
        check(None if ir is None else ir <= INSTRUCTIONS_MAX,
              "N=%d: drv_list user-space instructions per device at most %s: %s"
              % (n, fmt_num(INSTRUCTIONS_MAX, 0), fmt_num(ir, 0)))
    for key, name in (("list", "drv_list"), ("find", "drv_find"), ("csv", "drv_export_csv")):
        series = [(n, data[(key, n)]["g"].get("allocs")) for n in ns
                  if (key, n) in data and data[(key, n)]["g"].get("allocs") is not None]
        if len(series) < 3:
            check(None, "%s allocations per request grow no faster than log N" % name)
            continue
        # log N growth adds about the same number per tenfold step; per record or per file
        # growth multiplies the step by ten.
        steps = [y[1] - x[1] for x, y in zip(series, series[1:])]
        ok = steps[-1] <= 1.5 * max(max(steps[:-1]), 1) + 2
        check(ok, "%s allocations per request grow no faster than log N: %s" % (
            name, ", ".join("N=%d: %d" % (n, a) for n, a in series)))
    if "baseline" in same or "baseline" in differ:
        check("baseline" not in differ,
              "drv_list, drv_find and drv_export_csv give the baseline build's bytes on every "
              "tree: %s" % ("yes (%s)" % ", ".join(same.get("baseline", [])) if "baseline" not in
                            differ else "not on %s" % ", ".join(differ["baseline"])))
    real = data.get(("list", "real"))
    if real:
        base = data.get(("lib-baseline", "real")) or {}
        emit("- (this machine's /sys: drv_list %s system calls per device, floor-min %s, "
             "baseline %s; per request: drv_list %s, baseline %s)" % (
                 fmt_num(real["sys"], 2),
                 fmt_num((data.get(("floor_min", "real")) or {}).get("sys"), 2),
                 fmt_num(base.get("sys"), 2), fmt_num(request_calls(real), 0),
                 fmt_num(request_calls(base), 0)))

    emit("")
    emit("Earlier targets:")
    emit("")
    for n in big:
        lst, fl, udev = data.get(("list", n)), data.get(("floor", n)), data.get(("udev", n))
        r = ratio(tm("list", n), tm("floor", n))
        check(None if r is None else r <= 1.2,
              "N=%d: drv_list time per device within 1.2x of the floor: %s of the medians"
              % (n, fmt_ratio(r, 3)))
        r = ratio(lst and lst["sys"], fl and fl["sys"])
        check(None if r is None else r <= 1.2,
              "N=%d: drv_list system calls per device within 1.2x of the floor: %s (%s vs %s)"
              % (n, fmt_ratio(r, 3), fmt_num(lst and lst["sys"], 2), fmt_num(fl and fl["sys"], 2)))
        r = ratio(tm("udev", n), tm("list", n))
        check(None if r is None else r >= 8,
              "N=%d: drv_list at least 8x faster than libudev: %s of the medians"
              % (n, fmt_ratio(r, 3)))
    if 1000 in ns and 10000 in ns:
        r = ratio(tm("list", 10000), tm("list", 1000))
        check(None if r is None else r <= 11,
              "drv_list time at N=10000 at most 11x the time at N=1000: %s" % fmt_ratio(r, 3))
    for n in big:
        d = data.get(("list", n))
        ir = d and d["ir"]
        check(None if ir is None else ir <= 20000,
              "N=%d: drv_list user-space instructions per device at most 20,000: %s"
              % (n, fmt_num(ir, 0)))
    r = rk
    check(None if r is None else r >= 4,
          "this machine's /sys: kestrune-drv list at least 4x faster than lspci -k -mm -n: %s"
          % fmt_ratio(r, 3))
    for n in big:
        k, l = proc.get(("kestrune-drv list", n)), proc.get((LSPCI, n))
        r = ratio(l and l["median"], k and k["median"])
        check(None if r is None else r > 1,
              "N=%d: kestrune-drv list faster than lspci -k -mm -n (which walks PCI only): %s"
              % (n, fmt_ratio(r, 3)))
    if "elapsed" in meta:
        emit("")
        emit("scripts/bench.sh took %s s." % meta["elapsed"])
    print("\n".join(lines))


if __name__ == "__main__":
    main()
