#!/usr/bin/env python3
"""The halves of scripts/check-facts.sh that are easier in Python.

    facts_check.py records
        Inside a tree's namespace, with KESTRUNE_DRV_LIBRARY naming the library built for the
        test: the records of drv_plat_enumerate through the Python binding, as JSON (bytes that
        are not UTF-8 as the binding's surrogate escapes), or {"error": MESSAGE}.

    facts_check.py pick FACTS.json
        The driver and version to ask docs/deploy.md's queries about: those of the first device
        that has a module version, else of the first that has a driver, else "" and "".

    facts_check.py check OUT NAME... -- DEPLOY_MD QUERY PLAYBOOK
        Compares what each tree's namespace wrote into OUT/NAME/ (see check-facts.sh) with the
        library's records and prints what each engine answered; docs/deploy.md's Facter query
        (QUERY, as taken from docs/deploy.md) found what it asks for, and docs/deploy.md's task is the
        PLAYBOOK's. Status 0 when all agree.
"""
import json
import os
import re
import sys
import textwrap

from kd_text import characters

FAILED = {"no-sysfs": "sysfs is not mounted"}


def repaired(text):
    """A record's text as the facts hold it: each byte of an ill-formed UTF-8 sequence
    U+FFFD, every character kept."""
    return "".join("\ufffd" if c is None else c for c in characters(text))


def records():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                    "bindings", "python"))
    import kestrune_drv
    try:
        found = [d.as_dict() for d in kestrune_drv.list_devices()]
    except kestrune_drv.Error as e:
        found = {"error": str(e)}
    json.dump(found, sys.stdout)


def pick(path):
    try:
        devices = json.load(open(path, encoding="utf-8"))["devices"]
    except (ValueError, KeyError):
        devices = []
    with_version = [d for d in devices if d["driver_version"]]
    with_driver = [d for d in devices if d["driver"]]
    d = (with_version or with_driver or [{"driver": "", "driver_version": ""}])[0]
    json.dump({"driver": d["driver"], "version": d["driver_version"]}, sys.stdout)


def read(out, name, step, form="json"):
    path = os.path.join(out, name, step)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return json.loads(text) if form == "json" else text


def table_ids(text):
    """The ID column of the table: the text before the CLASS column, on each line."""
    lines = text.splitlines()
    width = lines[0].index("CLASS")
    return [line[:width].rstrip() for line in lines[1:]]


def playbook_answer(text):
    """The msg of the first task that reported one: 'ok: [localhost] => {"msg": ...}'."""
    at = text.find("ok: [localhost] => ")
    if at < 0:
        return None
    return json.JSONDecoder().raw_decode(text, at + len("ok: [localhost] => "))[0]["msg"]


def statuses(out, name, steps):
    for step in steps:
        status = read(out, name, step + ".status", "text").strip()
        if status != "0":
            raise AssertionError("%s exited %s: %s" % (step, status,
                                                       read(out, name, step + ".err", "text")))


def check_devices(out, name, readme_query):
    """The facts of a tree whose inventory succeeds; a summary line."""
    statuses(out, name, ["command", "table", "records", "ansible", "facter", "facter-c", "pick",
                         "playbook", "jq", "readme-query"])
    facts = read(out, name, "command.out")
    assert list(facts) == ["devices"], list(facts)
    # Each device's stable details follow the record's members.
    devices = [{k: v for k, v in d.items() if k != "details"} for d in facts["devices"]]
    assert all(isinstance(d.get("details"), dict) for d in facts["devices"]), "no details"
    want = [{k: repaired(v) for k, v in r.items()} for r in read(out, name, "records.out")]
    key = lambda d: json.dumps(d, sort_keys=True)
    assert sorted(devices, key=key) == sorted(want, key=key), "the facts are not the records"
    for d in devices:
        assert list(d) == ["id", "desc", "vendor", "driver_version", "driver_date", "class",
                           "driver"], list(d)
    ids = [d["id"] for d in devices]
    assert ids == table_ids(read(out, name, "table.out", "text")), "not in the table's order"
    ansible = read(out, name, "ansible-tree/localhost")["ansible_facts"]["ansible_local"]
    assert ansible == {"kestrune_drv": facts}, "Ansible: %.300r" % ansible
    for step in ("facter.out", "facter-c.out"):
        facter = read(out, name, step)
        assert facter == {"kestrune_drv": facts}, "Facter (%s): %.300r" % (step, facter)
    asked = read(out, name, "pick.out")
    bound = [d for d in devices if d["driver"] == asked["driver"]]
    at_version = [d["id"] for d in bound if d["driver_version"] == asked["version"]]
    answer = playbook_answer(read(out, name, "playbook.out", "text"))
    wanted = at_version if asked["version"] else [d["id"] for d in bound]
    assert answer == (wanted or None), "playbook: %r, not %r" % (answer, wanted)
    by_jq = read(out, name, "jq.out", "text").splitlines()
    assert by_jq == at_version, "jq: %r, not %r" % (by_jq, at_version)
    driver, version = readme_query
    readme = [d["id"] for d in devices if d["driver"] == driver and d["driver_version"] == version]
    by_readme = read(out, name, "readme-query.out", "text").splitlines()
    assert by_readme == readme, "docs/deploy.md's query: %r, not %r" % (by_readme, readme)
    return "%3d devices (%d with a driver); driver %s version %s: %d by the playbook, %d by " \
        "jq; %d by docs/deploy.md's query" % (
            len(devices), sum(1 for d in devices if d["driver"]), json.dumps(asked["driver"]),
            json.dumps(asked["version"]), len(answer or []), len(by_jq), len(by_readme))


def check_failed(out, name, message):
    """A tree whose inventory fails: Ansible's text for a failed fact script, no fact in
    Facter (which logs the message), and the playbook's word for the host."""
    status = read(out, name, "command.status", "text").strip()
    err = read(out, name, "command.err", "text")
    assert status == "1" and err == "kestrune-drv: %s\n" % message, (status, err)
    assert read(out, name, "command.out", "text") == "", "output on failure"
    statuses(out, name, ["ansible", "facter", "playbook"])
    fact = read(out, name, "ansible-tree/localhost")["ansible_facts"]["ansible_local"]
    fact = fact["kestrune_drv"]
    assert isinstance(fact, str) and fact.startswith("Failure executing fact script (") and \
        "rc: 1" in fact and message in fact, fact
    assert read(out, name, "facter.out") == {"kestrune_drv": None}
    assert message in read(out, name, "facter.err", "text"), "Facter logs no message"
    assert message in playbook_answer(read(out, name, "playbook.out", "text"))
    return "Ansible: %r; Facter: kestrune_drv null" % fact


def readme_asks(readme, query, playbook):
    """The driver and version that docs/deploy.md's Facter query asks for; that its Ansible task
    is the playbook's."""
    asked = re.search(r"--arg driver (\S+) --arg version (\S+)", open(query).read())
    assert asked, "no --arg driver and version in docs/deploy.md's query"
    blocks = re.findall(r"^```yaml\n(.*?)^```", open(readme).read(), re.M | re.S)
    task = [b for b in blocks if "ansible_local.kestrune_drv" in b]
    assert task, "no task of the playbook in docs/deploy.md"
    text = open(playbook).read()
    assert textwrap.indent(task[0], "    ") in text, "docs/deploy.md's task is not the playbook's"
    return asked.groups()


def check(out, names, docs):
    problems = 0
    readme_query = readme_asks(*docs)
    print("  docs/deploy.md's query asks for driver %s version %s; its task is the playbook's" %
          readme_query)
    for name in names:
        try:
            if name in FAILED:
                line = check_failed(out, name, FAILED[name])
            else:
                line = check_devices(out, name, readme_query)
            print("  %-11s %s" % (name, line))
        except (AssertionError, OSError, ValueError, KeyError, TypeError) as e:
            problems += 1
            print("  %-11s FAIL %s" % (name, e))
    sample = read(out, "vm-k", "command.out")["devices"][1] if "vm-k" in names else None
    if sample:
        print("  one device of vm-k as both engines answer it: %s" % json.dumps(sample))
    return problems == 0


def main(argv):
    if argv[1:2] == ["records"]:
        records()
    elif argv[1:2] == ["pick"] and len(argv) == 3:
        pick(argv[2])
    elif argv[1:2] == ["check"] and "--" in argv and len(argv) - argv.index("--") == 4:
        names, docs = argv[3:argv.index("--")], argv[argv.index("--") + 1:]
        print("check-facts: what ansible-core and facter answered, against the library's records")
        if not check(argv[2], names, docs):
            sys.exit("check-facts: the engines' answers differ from the library's records")
        print("check-facts: OK (%d trees)" % len(names))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
