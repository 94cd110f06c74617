#!/usr/bin/env python3
"""kestrune-drv diff on every ordered pair of recorded machines, checked against the two
inventories (tests/test_cli_diff.sh runs the command and this script).

    machines_diff.py INVENTORIES PAIRS NAME...

INVENTORIES holds, for each machine NAME, NAME.lines (its `list --lines`) and NAME.order (the
ids of its table, in order). PAIRS holds, for each ordered pair A+B, what `diff A B` printed
(A+B.human), what `--lines diff A B` printed (A+B.json), what `diff A` printed with B's tree
served as this machine's (A+B.now), the three statuses (A+B.status) and standard error (A+B.err).

For each pair: the differences are the ids of B alone (added), of A alone (removed), and of
both whose objects differ (changed, with the members that differ, in the library's order);
each JSON line holds the id and A's and B's objects byte for byte as list --lines wrote them;
the lines come in the order of both tables; each human line says what its JSON line says; the
statuses are 0 for no difference and 1 for some, with nothing on standard error.
"""
import json
import os
import sys

MEMBERS = ["id", "desc", "vendor", "driver_version", "driver_date", "class"]
MARKS = {"added": "+", "removed": "-", "changed": "~"}


def inventory(path):
    """{id: (the line's bytes, the object)} of a `list --lines` file."""
    with open(path, encoding="utf-8") as f:
        raw = f.read().splitlines()
    return {json.loads(line)["id"]: (line, json.loads(line)) for line in raw}


def text(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def wanted(a, b):
    """{id: (kind, members)} of the differences from a to b."""
    out = {}
    for i in a.keys() - b.keys():
        out[i] = ("removed", [])
    for i in b.keys() - a.keys():
        out[i] = ("added", [])
    for i in a.keys() & b.keys():
        members = [m for m in MEMBERS[1:] if a[i][1][m] != b[i][1][m]]
        if members:
            out[i] = ("changed", members)
    return out


def json_line(i, kind, members, a, b):
    pieces = ['"kind":"%s"' % kind, '"id":' + text(i)]
    if kind == "changed":
        pieces.append('"members":' + text(members))
    if kind != "added":
        pieces.append('"old":' + a[i][0])
    if kind != "removed":
        pieces.append('"new":' + b[i][0])
    return "{" + ",".join(pieces) + "}"


def human_line(i, kind, members, a, b):
    if kind != "changed":
        return "%s %s %s" % (MARKS[kind], i, text((b if kind == "added" else a)[i][1]["desc"]))
    return "~ %s " % i + ", ".join("%s: %s -> %s" % (m, text(a[i][1][m]), text(b[i][1][m]))
                                   for m in members)


def in_order(ids, order):
    """Whether the ids that `order` holds come in its order."""
    place = {i: n for n, i in enumerate(order)}
    seen = [place[i] for i in ids if i in place]
    return seen == sorted(seen)


def check(inv_dir, pair_dir, a_name, b_name):
    """The problems of one pair, and the differences found."""
    a = inventory(os.path.join(inv_dir, a_name + ".lines"))
    b = inventory(os.path.join(inv_dir, b_name + ".lines"))
    orders = []
    for name in (a_name, b_name):
        with open(os.path.join(inv_dir, name + ".order"), encoding="utf-8") as f:
            orders.append(f.read().split())
    got = {}
    for ext in ("human", "json", "now", "status", "err"):
        with open(os.path.join(pair_dir, "%s+%s.%s" % (a_name, b_name, ext)),
                  encoding="utf-8") as f:
            got[ext] = f.read()
    want = wanted(a, b)
    lines = got["json"].splitlines()
    ids = [json.loads(line)["id"] for line in lines]
    problems = []
    if sorted(ids) != sorted(want):
        problems.append("ids %s, want %s" % (sorted(ids), sorted(want)))
    elif not (in_order(ids, orders[0]) and in_order(ids, orders[1])):
        problems.append("not in the tables' order: %s" % ids)
    else:
        want_json = [json_line(i, *want[i], a, b) for i in ids]
        want_human = [human_line(i, *want[i], a, b) for i in ids]
        for got_line, want_line in zip(lines + got["human"].splitlines(), want_json + want_human):
            if got_line != want_line:
                problems.append("line %r, want %r" % (got_line, want_line))
        if got["human"] != "".join(l + "\n" for l in want_human):
            problems.append("human lines %r" % got["human"])
    if got["now"] != got["human"]:
        problems.append("against the tree now: %r" % got["now"])
    status = "1" if want else "0"
    if got["status"].split() != [status] * 3 or got["err"]:
        problems.append("statuses %s (want %s), stderr %r" % (got["status"].split(), status,
                                                              got["err"]))
    return problems, want


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    inv_dir, pair_dir, names = argv[1], argv[2], argv[3:]
    failed, kinds, same = [], {"added": 0, "removed": 0, "changed": 0}, 0
    for a in names:
        for b in names:
            problems, want = check(inv_dir, pair_dir, a, b)
            failed += ["%s -> %s: %s" % (a, b, p) for p in problems]
            same += not want
            for kind, _ in want.values():
                kinds[kind] += 1
    if failed:
        print("\n".join(failed[:20]))
        return 1
    print("recorded machines: %d ordered pairs, %d the same; %s" % (
        len(names) ** 2, same, ", ".join("%d %s" % (n, k) for k, n in kinds.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
