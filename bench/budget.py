#!/usr/bin/env python3
"""Checks the system calls of one request against the budget table.

    budget.py RESULTS BUDGET.tsv            compare; exit 1 when a figure exceeds its budget
    budget.py RESULTS BUDGET.tsv --update   write the measured figures as the new budgets

RESULTS holds one directory per tree (scripts/check-syscall-budget.sh writes them): counts.txt (the
floor's "P PCI, U USB") and list.json and csv.json (bench/syscalls.py of one_request's trace).
gen-0, the empty tree, is the fixed cost that the per-device figures leave out, as the
benchmark's report does (bench/report.py):

    list.request, csv.request   calls of one request (between one_request's marks)
    list.per_device, csv.per_device
                                (request - the empty tree's request) / devices; the empty tree's
                                walk of a bus that the tree lacks is not subtracted
    list.pci_per_function       (PCI walk - the empty tree's PCI walk) / PCI functions
    list.usb_per_device         likewise per USB device (root hubs and interfaces included)

Requests are whole counts; per-device figures are rounded to two decimals, so that one more
call per device (+1.00) exceeds the budget and a rounding never does.

BUDGET.tsv: lines "tree<TAB>figure<TAB>budget"; '#' starts a comment. Every measured figure
needs a budget and every budget a measured figure.
"""
import json
import os
import re
import sys

FIXED = "gen-0"


def load(results, tree, name):
    with open(os.path.join(results, tree, name)) as f:
        return json.load(f)


def devices(results, tree):
    with open(os.path.join(results, tree, "counts.txt")) as f:
        m = re.search(r"(\d+) PCI, (\d+) USB", f.read())
    if not m:
        sys.exit("budget: no device counts in %s/%s/counts.txt" % (results, tree))
    return int(m.group(1)), int(m.group(2))


def figures(results):
    """{(tree, figure): value}, in the order of the trees' names as scripts/check-syscall-budget.sh
    lists them in RESULTS/trees.txt."""
    with open(os.path.join(results, "trees.txt")) as f:
        trees = f.read().split()
    got = {}
    for tree in trees:
        if tree == FIXED:
            continue
        n_pci, n_usb = devices(results, tree)
        for req in ("list", "csv"):
            st, st0 = load(results, tree, req + ".json"), load(results, FIXED, req + ".json")
            if st.get("request") is None or st0.get("request") is None:
                sys.exit("budget: no request marks in the trace of %s on %s" % (req, tree))
            got[(tree, req + ".request")] = st["request"]
            fixed = st0["request"]
            for bus in ("pci", "usb"):
                if not st.get(bus):  # a bus this tree lacks: its empty walk is not fixed cost
                    fixed -= st0.get(bus, 0)
            if n_pci + n_usb:
                got[(tree, req + ".per_device")] = round((st["request"] - fixed) /
                                                         (n_pci + n_usb), 2)
            if req != "list":
                continue
            for bus, n in (("pci", n_pci), ("usb", n_usb)):
                if n:
                    label = "pci_per_function" if bus == "pci" else "usb_per_device"
                    got[(tree, "list." + label)] = round((st[bus] - st0[bus]) / n, 2)
        # The command's details: its calls per device beyond its list's, whole processes.
        if n_pci + n_usb and os.path.exists(os.path.join(results, tree, "cli-details.json")):
            det, lst = (load(results, tree, "cli-%s.json" % r)["total"]
                        for r in ("details", "list"))
            det0, lst0 = (load(results, FIXED, "cli-%s.json" % r)["total"]
                          for r in ("details", "list"))
            got[(tree, "details.per_device")] = round(
                ((det - det0) - (lst - lst0)) / (n_pci + n_usb), 2)
    return got


def fmt(v):
    return "%d" % v if isinstance(v, int) else "%.2f" % v


def read_budget(path):
    budget = {}
    with open(path) as f:
        for no, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 3:
                sys.exit("budget: %s:%d: want 'tree figure budget', not %r" % (path, no, line))
            try:
                budget[(parts[0], parts[1])] = float(parts[2])
            except ValueError:
                sys.exit("budget: %s:%d: %r is not a number" % (path, no, parts[2]))
    return budget


HEADER = """\
# System calls of one request of the library, checked in CI by scripts/check-syscall-budget.sh (see
# bench/README.md, "System-call budget"). A figure above its budget fails the check.
# Written by `scripts/check-syscall-budget.sh --update`; lower a budget whenever a change saves calls,
# raise one only for calls the change means to add.
#
# tree: gen-N, the benchmark's generated tree of N devices (gen-N-counter: with the uevent
#   counter /sys/kernel/uevent_seqnum, which gen_tree leaves out); laptop-a and vm-k, the
#   recorded machines of tests/machines (vm-k has no USB bus).
# figure: list/csv = drv_list/drv_export_csv; request = calls of one request; per_device,
#   pci_per_function, usb_per_device = calls per device beyond the empty tree's request;
#   details.per_device = the calls per device of `kestrune-drv details` beyond those of
#   `kestrune-drv list` (whole processes, the empty tree's taken off both).
#
# tree\tfigure\tbudget
"""


def main():
    args = sys.argv[1:]
    update = "--update" in args
    args = [a for a in args if a != "--update"]
    if len(args) != 2:
        sys.exit("usage: budget.py RESULTS BUDGET.tsv [--update]")
    results, path = args
    got = figures(results)
    if update:
        with open(path, "w") as f:
            f.write(HEADER)
            for (tree, fig), v in got.items():
                f.write("%s\t%s\t%s\n" % (tree, fig, fmt(v)))
        print("budget: wrote %d budgets to %s" % (len(got), path))
        return 0
    budget = read_budget(path)
    failed, lines = [], []
    for key, v in got.items():
        tree, fig = key
        b = budget.get(key)
        if b is None:
            failed.append("syscall budget: tree %s, figure %s = %s has no budget in %s"
                          % (tree, fig, fmt(v), path))
            state = "NO BUDGET"
        elif v > b + 1e-9:
            failed.append("syscall budget exceeded: tree %s, figure %s = %s, budget %s (%s)"
                          % (tree, fig, fmt(v), fmt(b if isinstance(v, float) else int(b)),
                             path))
            state = "OVER"
        elif v < b - 1e-9:
            state = "under (lower the budget: --update)"
        else:
            state = "ok"
        lines.append("%-15s %-22s %10s %10s  %s" % (
            tree, fig, fmt(v), "-" if b is None else fmt(b if isinstance(v, float) else int(b)),
            state))
    for key in budget:
        if key not in got:
            failed.append("syscall budget: tree %s, figure %s has a budget in %s but was not "
                          "measured" % (key[0], key[1], path))
    print("%-15s %-22s %10s %10s" % ("tree", "figure", "measured", "budget"))
    print("\n".join(lines), flush=True)
    for msg in failed:
        print(msg, file=sys.stderr)
    if failed:
        print("syscall budget: %d figures over or without a budget; if the calls are meant, "
              "raise the budget in %s (scripts/check-syscall-budget.sh --update writes the measured "
              "figures)" % (len(failed), path), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
