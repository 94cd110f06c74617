#!/usr/bin/env python3
"""Turns the results of scripts/bench.sh into one table and checks the targets.

    report.py RESULTS_DIR

RESULTS_DIR holds meta.env and one directory per tree size N (0 is the empty tree whose
system calls and instructions are subtracted as the per-request baseline) plus real/ for this
machine's /sys. Prints Markdown. A missed target prints FAIL; the exit status stays 0.
"""
import json
import os
import re
import sys

# In-process tools: benchmark name, label, one_request mode.
TOOLS = [
    ("floor", "floor", "floor"),
    ("naive_floor", "naive floor", "naive"),
    ("drv_list", "drv_list", "list"),
    ("drv_find", "drv_find (zorba)", "find"),
    ("drv_export_csv", "drv_export_csv", "csv"),
    ("stdio_baseline:drv_list", "drv_list, stdio baseline", "stdio"),
    ("libudev", "libudev", "udev"),
]
PROCESSES = ["kestrune-drv list", "lspci -k -mm -n", "floor"]


def read_meta(out):
    meta = {}
    with open(os.path.join(out, "meta.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            meta[key] = value
    return meta


def sizes(out):
    return sorted(int(d) for d in os.listdir(out) if d.isdigit() and int(d) > 0)


def gbench(out, n):
    """{name: {"min"|"median"|"max": seconds per request, "allocs": n, "records": n}}"""
    path = os.path.join(out, str(n), "gbench.json")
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


def strace(out, n, mode):
    """(total calls, {syscall: calls}) of one request, or None."""
    path = os.path.join(out, str(n), "strace-%s.txt" % mode)
    if not os.path.exists(path):
        return None
    calls = {}
    total = None
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not re.match(r"^[0-9.]+$", parts[0]):
                continue
            name = parts[-1]
            count = int(parts[3])
            if name == "total":
                total = count
            else:
                calls[name] = count
    return (total, calls) if total is not None else None


def instructions(out, n, mode):
    path = os.path.join(out, str(n), "ir-%s.txt" % mode)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().split()
    return int(text[0]) if text else None


def hyperfine(path):
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    return {r["command"]: r for r in data.get("results", [])}


def per_device(value_n, value_0, n):
    if value_n is None or value_0 is None or n == 0:
        return None
    return (value_n - value_0) / n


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


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_ratio(x, digits=2):
    return "-" if x is None else "%.*fx" % (digits, x)


def main():
    out = sys.argv[1]
    meta = read_meta(out)
    ns = sizes(out)
    lines = []
    emit = lines.append

    emit("Machine: %s, %s cores, kernel %s." % (meta.get("cpu", "?"), meta.get("nproc", "?"),
                                              meta.get("kernel", "?")))
    emit("Library: commit %s. Trees served by: %s." % (meta.get("commit", "?"), meta.get("how", "?")))
    if meta.get("baseline"):
        emit("stdio baseline: the library of commit %s (stdio, absolute paths, stat per entry)."
             % meta["baseline"])
    emit("Times: real time of one request; min/median/max over %s repetitions, each the mean of "
         "its iterations. System calls (strace -c -f) and user-space instructions (callgrind, "
         "inside the request) per device are (N-device run - empty-tree run) / N. "
         "Allocations: malloc/calloc/realloc calls of one request." % meta.get("reps", "?"))
    emit("")
    emit("| tool | N | per request min / median / max | per device (us) min / median / max "
         "| syscalls / device | allocs / request | instructions / device | x floor (time) "
         "| x floor (syscalls) |")
    emit("|---|---:|---|---|---:|---:|---:|---:|---:|")

    data = {}  # (name, n) -> dict
    for n in ns:
        gb = gbench(out, n)
        for name, label, mode in TOOLS:
            g = gb.get(name)
            st_n, st_0 = strace(out, n, mode), strace(out, 0, mode)
            sys_dev = per_device(st_n[0] if st_n else None, st_0[0] if st_0 else None, n)
            ir_dev = per_device(instructions(out, n, mode), instructions(out, 0, mode), n)
            if g is None and sys_dev is None:
                continue
            data[(name, n)] = {"g": g or {}, "sys": sys_dev, "ir": ir_dev, "strace": st_n,
                               "strace0": st_0}
        floor = data.get(("floor", n), {})
        for name, label, mode in TOOLS:
            d = data.get((name, n))
            if d is None:
                continue
            g = d["g"]
            t_min, t_med, t_max = g.get("min"), g.get("median"), g.get("max")
            per = lambda t: None if t is None else t / n
            emit("| %s | %d | %s / %s / %s | %s / %s / %s | %s | %s | %s | %s | %s |" % (
                label, n, fmt_time(t_min), fmt_time(t_med), fmt_time(t_max), fmt_us(per(t_min)),
                fmt_us(per(t_med)), fmt_us(per(t_max)), fmt_num(d["sys"], 2),
                fmt_num(g.get("allocs"), 0), fmt_num(d["ir"], 0),
                fmt_ratio(ratio(t_med, floor.get("g", {}).get("median"))),
                fmt_ratio(ratio(d["sys"], floor.get("sys")))))
            if name == "libudev" and g.get("records") is not None and data.get(("drv_list", n)):
                expected = data[("drv_list", n)]["g"].get("records")
                if expected is not None and g["records"] != expected:
                    emit("| (libudev saw %d devices, drv_list %d: it does not take this tree as "
                         "sysfs) | | | | | | | | |" % (g["records"], expected))

    # Whole processes.
    emit("")
    emit("Whole processes (hyperfine -N; min / median / max of the runs):")
    emit("")
    emit("| process | tree | devices | per run min / median / max | per device median (us) "
         "| x floor process |")
    emit("|---|---|---:|---|---:|---:|")
    proc = {}
    trees = [("real", "this machine's /sys")] + [(str(n), "synthetic") for n in ns]
    for key, what in trees:
        hf = hyperfine(os.path.join(out, key, "hyperfine.json"))
        if not hf:
            continue
        if key == "real":
            try:
                with open(os.path.join(out, "real", "list.json")) as f:
                    devices = len(json.load(f)["devices"])
            except (OSError, ValueError, KeyError):
                devices = 0
        else:
            devices = int(key)
        for cmd in PROCESSES:
            r = hf.get(cmd)
            if r is None:
                continue
            proc[(cmd, key)] = r
            fl = hf.get("floor")
            emit("| %s | %s | %d | %s / %s / %s | %s | %s |" % (
                cmd, what, devices, fmt_time(r["min"]), fmt_time(r["median"]),
                fmt_time(r["max"]), fmt_us(r["median"] / devices if devices else None),
                fmt_ratio(ratio(r["median"], fl["median"] if fl else None))))

    # Which system calls a device costs.
    focus = 1000 if 1000 in ns else (ns[-1] if ns else None)
    if focus is not None:
        emit("")
        emit("System calls per device at N=%d, by call (empty-tree run subtracted):" % focus)
        emit("")
        for name, label, mode in TOOLS:
            d = data.get((name, focus))
            if d is None or d["strace"] is None or d["strace0"] is None:
                continue
            calls, base = d["strace"][1], d["strace0"][1]
            parts = []
            for call in sorted(calls, key=lambda c: -(calls[c] - base.get(c, 0))):
                v = (calls[call] - base.get(call, 0)) / focus
                if v >= 0.005:
                    parts.append("%s %.2f" % (call, v))
            emit("- %s: %s" % (label, ", ".join(parts)))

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
        lst, fl, udev = data.get(("drv_list", n)), data.get(("floor", n)), data.get(("libudev", n))
        r = ratio(lst and lst["g"].get("median"), fl and fl["g"].get("median"))
        r_min = ratio(lst and lst["g"].get("min"), fl and fl["g"].get("min"))
        check(None if r is None else r <= 1.2,
              "N=%d: drv_list time per device within 1.2x of the floor: %s of the medians "
              "(%s of the minima)" % (n, fmt_ratio(r, 3), fmt_ratio(r_min, 3)))
        r = ratio(lst and lst["sys"], fl and fl["sys"])
        check(None if r is None else r <= 1.2,
              "N=%d: drv_list system calls per device within 1.2x of the floor: %s (%s vs %s)"
              % (n, fmt_ratio(r, 3), fmt_num(lst and lst["sys"], 2), fmt_num(fl and fl["sys"], 2)))
        r = ratio(udev and udev["g"].get("median"), lst and lst["g"].get("median"))
        check(None if r is None else r >= 8,
              "N=%d: drv_list at least 8x faster than libudev: %s of the medians" % (n, fmt_ratio(r, 3)))
    if 1000 in ns and 10000 in ns:
        a, b = data.get(("drv_list", 1000)), data.get(("drv_list", 10000))
        r = ratio(b and b["g"].get("median"), a and a["g"].get("median"))
        check(None if r is None else r <= 11,
              "drv_list time at N=10000 at most 11x the time at N=1000: %s" % fmt_ratio(r, 3))
    for n in big:
        d = data.get(("drv_list", n))
        ir = d and d["ir"]
        check(None if ir is None else ir <= 20000,
              "N=%d: drv_list user-space instructions per device at most 20,000: %s"
              % (n, fmt_num(ir, 0)))
    for name in ("drv_list", "drv_find", "drv_export_csv"):
        series = [(n, data[(name, n)]["g"].get("allocs")) for n in ns
                  if (name, n) in data and data[(name, n)]["g"].get("allocs") is not None]
        if len(series) < 3:
            check(None, "%s allocations per request grow no faster than log N" % name)
            continue
        # log N growth adds about the same number per tenfold step; per record or per file
        # growth multiplies the step by ten.
        steps = [b[1] - a[1] for a, b in zip(series, series[1:])]
        ok = steps[-1] <= 1.5 * max(max(steps[:-1]), 1) + 2
        check(ok, "%s allocations per request grow no faster than log N: %s" % (
            name, ", ".join("N=%d: %d" % (n, a) for n, a in series)))
    k, l = proc.get(("kestrune-drv list", "real")), proc.get(("lspci -k -mm -n", "real"))
    r = ratio(l and l["median"], k and k["median"])
    check(None if r is None else r >= 4,
          "this machine's /sys: kestrune-drv list at least 4x faster than lspci -k -mm -n: %s"
          % fmt_ratio(r, 3))
    for n in big:
        k, l = proc.get(("kestrune-drv list", str(n))), proc.get(("lspci -k -mm -n", str(n)))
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
