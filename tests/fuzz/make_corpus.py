#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

    tests/fuzz/make_corpus.py [MACHINES_DIR]

MACHINES_DIR (default: tests/machines) holds a folder per recorded machine with its sys.tar.xz;
a few devices of each become fuzz_tree inputs, with their uevent and attribute bytes as
recorded, and their texts become fuzz_render records and fuzz_query queries; their list.json and
find.json, in each form an inventory file takes, become fuzz_inventory inputs. Hand-made cases
follow the unit tests' fixtures: the worked devices, long and cut UTF-8 texts, odd line ends,
odd names and links. Every corpus folder is emptied and written again; the output is the same on
every run. The input layouts are described at the top of each target's source.
"""
import json
import os
import posixpath
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# drv_device: id, desc, vendor, driver_version, driver_date, class, driver
WIDTHS = (128, 256, 256, 64, 64, 256, 256)
PCI_FILES = ("uevent", "vendor", "device", "class")
USB_FILES = ("uevent", "idVendor", "idProduct", "manufacturer", "product")


def field(data):
    return data.replace(b"\\", b"\\\\") + b"\\|"


class Entry:
    """One bus entry of a fuzz_tree input."""

    def __init__(self, name, files=None, driver=None, version=None, plain_dir=False):
        self.name = name
        self.files = files or {}
        self.driver = driver  # the driver link's target
        self.version = version  # the module version file's bytes
        self.plain_dir = plain_dir

    def encode(self, names):
        flags = 0
        for k, n in enumerate(names):
            if n in self.files:
                flags |= 1 << k
        if self.driver is not None:
            flags |= 1 << len(names)
        if self.version is not None:
            flags |= 1 << (len(names) + 1)
        if self.plain_dir:
            flags |= 0x80
        out = bytes([flags]) + field(self.name)
        for n in names:
            out += field(self.files.get(n, b""))
        out += field(self.driver or b"") + field(self.version or b"")
        return out


def tree_input(pci, usb, query=b"", counter=None):
    """A fuzz_tree input: 1 to 3 entries of each bus (a root hub stands in for no USB), and the
    bytes of the uevent counter file when `counter` is given."""
    usb = usb or [Entry(b"usb1")]
    assert 1 <= len(pci) <= 3 and 1 <= len(usb) <= 3
    out = bytes([(len(pci) - 1) + 3 * (len(usb) - 1) + (9 if counter is not None else 0)])
    for e in pci:
        out += e.encode(PCI_FILES)
    for e in usb:
        out += e.encode(USB_FILES)
    out += field(query)
    return out if counter is None else out + field(counter)


def record(*texts):
    """One drv_device of exactly its size, the seven texts NUL-padded (and cut) to their widths."""
    texts = list(texts) + [b""] * (7 - len(texts))
    return b"".join(t[:w].ljust(w, b"\0") for t, w in zip(texts, WIDTHS))


def render_input(records, query=b"", filler=0, rounds=1):
    return bytes([filler, rounds - 1, len(query)]) + query + b"".join(records)


# MARK: - Recorded machines


class Machine:
    def __init__(self, path):
        self.members = {}
        with tarfile.open(path) as tar:
            for m in tar.getmembers():
                if m.issym():
                    self.members[m.name] = ("link", m.linkname.encode())
                elif m.isfile():
                    self.members[m.name] = ("file", tar.extractfile(m).read())
                elif m.isdir():
                    self.members[m.name] = ("dir", None)

    def entries(self, bus):
        prefix = f"sys/bus/{bus}/devices/"
        return sorted(n[len(prefix):] for n in self.members if n.startswith(prefix) and "/" not in n[len(prefix):])

    def entry(self, bus, name, files):
        link = f"sys/bus/{bus}/devices/{name}"
        kind, target = self.members[link]
        devdir = posixpath.normpath(posixpath.join(posixpath.dirname(link), target.decode()))
        got = {}
        for f in files:
            m = self.members.get(f"{devdir}/{f}")
            if m and m[0] == "file":
                got[f] = m[1]
        drv = self.members.get(f"{devdir}/driver")
        driver = drv[1] if drv and drv[0] == "link" else None
        name_of_driver = None
        for line in got.get("uevent", b"").split(b"\n"):
            if line.startswith(b"DRIVER="):
                name_of_driver = line[7:].rstrip(b"\r")
        if not name_of_driver and driver:
            name_of_driver = driver.rsplit(b"/", 1)[-1]
        version = None
        if name_of_driver:
            module = name_of_driver.replace(b"-", b"_").decode(errors="replace")
            m = self.members.get(f"sys/module/{module}/version")
            if m and m[0] == "file":
                version = m[1]
        return Entry(name.encode(), got, driver, version)

    def devices(self, bus, files, count, with_driver_first=True):
        """`count` entries, those with a driver (or a version file) first."""
        names = self.entries(bus)
        if bus == "usb":
            names = [n for n in names if ":" not in n and not n.startswith("usb")]
        es = [self.entry(bus, n, files) for n in names]
        if with_driver_first:
            es.sort(key=lambda e: (e.version is None, e.driver is None and b"DRIVER=" not in e.files.get("uevent", b"")))
        return es[:count]


def first_line(e, name):
    return e.files.get(name, b"").split(b"\n")[0].strip()


def uevent_value(e, key):
    for line in e.files.get("uevent", b"").split(b"\n"):
        if line.startswith(key):
            return line[len(key):].rstrip(b"\r")
    return b""


def pci_record(e):
    drv = uevent_value(e, b"DRIVER=") or (e.driver or b"").rsplit(b"/", 1)[-1]
    pid = uevent_value(e, b"PCI_ID=") or first_line(e, "vendor") + b":" + first_line(e, "device")
    desc = b"PCI " + pid + (b" [" + drv + b"]" if drv else b"")
    return record(b"pci:" + e.name, desc, pid.split(b":")[0], (e.version or b"").strip(), b"",
                  uevent_value(e, b"PCI_CLASS=") or first_line(e, "class"), drv)


def usb_record(e):
    drv = uevent_value(e, b"DRIVER=") or (e.driver or b"").rsplit(b"/", 1)[-1]
    man, prod, vid = first_line(e, "manufacturer"), first_line(e, "product"), first_line(e, "idVendor")
    desc = (man + b" " + prod).strip() if prod else b"USB " + vid + b":" + first_line(e, "idProduct")
    vendor = man + b" (0x" + vid + b")" if man else b"0x" + vid
    return record(b"usb:" + e.name, desc + (b" [" + drv + b"]" if drv else b""), vendor, b"", b"",
                  b"USB", drv)


def machine_seeds(machines):
    tree, render, query = {}, {}, {}
    for short in sorted(os.listdir(machines)):
        path = os.path.join(machines, short, "sys.tar.xz")
        if not os.path.isfile(path):
            continue
        m = Machine(path)
        pci = m.devices("pci", PCI_FILES, 3)
        usb = m.devices("usb", USB_FILES, 3)
        if not pci:
            continue
        tree[f"{short}"] = tree_input(pci, usb)
        if len(pci) > 1 or usb:
            tree[f"{short}-one"] = tree_input(pci[-1:], usb[-1:])
        recs = [pci_record(e) for e in pci] + [usb_record(e) for e in usb]
        render[short] = render_input(recs[:3])
        for e in pci[:1] + usb[:1]:
            drv = uevent_value(e, b"DRIVER=") or (e.driver or b"").rsplit(b"/", 1)[-1]
            if drv:
                query[f"{short}-driver-{drv.decode(errors='replace')}"] = drv.upper()
            vid = first_line(e, "vendor") or first_line(e, "idVendor")
            if vid:
                query[f"{short}-vendor-{vid.decode(errors='replace')}"] = vid
    return tree, render, query


# MARK: - Hand-made cases, after the unit tests' fixtures

AHCI = Entry(b"0000:00:1f.2", {
    "uevent": b"DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SUBSYS_ID=1AF4:1100\n"
              b"PCI_SLOT_NAME=0000:00:1f.2\n",
    "vendor": b"0x8086\n", "device": b"0x2922\n", "class": b"0x010601\n",
}, b"../../../bus/pci/drivers/ahci", b"3.0\n")
BOCHS = Entry(b"0000:00:02.0", {"vendor": b"0x1234\n", "device": b"0x1111\n", "class": b"0x030000\n"},
              b"../../../bus/pci/drivers/bochs-drm", b"1.2.3\n")
BARE = Entry(b"0000:00:03.0")
HUB = Entry(b"1-1", {"idVendor": b"05e3\n", "idProduct": b"0608\n", "product": b"USB2.0 Hub\n",
                     "uevent": b"DRIVER=usb\n"})
CRW = Entry(b"1-2", {"idVendor": b"0bda\n", "idProduct": b"0129\n", "manufacturer": b"Generic\n",
                     "product": b"USB2.0-CRW\n", "uevent": b"DRIVER=usb\n"})
NOSTR = Entry(b"2-1", {"idVendor": b"8087\n", "idProduct": b"0029\n"})
EURO = "\u20ac".encode()


def usb(name, **files):
    return Entry(name, {k: v for k, v in files.items()})


def hand_tree():
    seeds = {
        "worked-pci": tree_input([AHCI, BOCHS, BARE], [HUB], b"INTEL"),
        "worked-usb": tree_input([AHCI], [HUB, CRW, NOSTR], b"usb"),
        "driver-only-query": tree_input([BOCHS], [CRW], b"drm"),
        "long-names": tree_input(
            [Entry(b"p" * 200, {"vendor": b"0x8086\n"})],
            [usb(b"1-" + b"9" * 200, idVendor=b"1d6b\n")]),
        "utf8-cut-id": tree_input(
            [Entry(b"0000:00:00.0", {"uevent": b"PCI_SLOT_NAME=" + b"s" * 122 + "\u00e9".encode() + b"\n"})],
            [usb(b"1-" + b"n" * 120 + EURO, idVendor=b"046d\n")]),
        "utf8-cut-desc": tree_input(
            [BARE],
            [usb(b"3-1", idVendor=b"046d\n", idProduct=b"c52b\n",
                 manufacturer=b"M" * 126 + EURO + b"\n", product=b"P" * 125 + EURO + b"\n",
                 uevent=b"DRIVER=usbhid\n")]),
        "utf8-long-driver": tree_input(
            [Entry(b"0000:00:04.0", {"uevent": b"PCI_ID=8086:1234\nDRIVER=" + EURO * 90 + b"\n"})],
            [HUB]),
        "ill-formed": tree_input(
            [Entry(b"0000:00:05.0", {"uevent": b"PCI_ID=\xff\xfe:1234\n"})],
            [usb(b"1-3", idVendor=b"abcd\n", product=b"caf\xc3\n")], b"caf"),
        "line-ends": tree_input(
            [Entry(b"0000:00:06.0", {"vendor": b"0x8086\r\n", "device": b"  0x10d3  \r\n", "class": b"0x020000"})],
            [usb(b"1-4", idVendor=b"046d", idProduct=b"\n", manufacturer=b"Logi\r\nsecond line\n",
                 product=b"Mouse\r")]),
        "nul-bytes": tree_input(
            [Entry(b"0000:00:07.0", {"vendor": b"0x80\x0086\n", "uevent": b"DRIVER=e1\x00000e\nPCI_ID=8086:\x00\n"})],
            [usb(b"1-5", idVendor=b"\x00046d\n", product=b"Key\x00board\n")]),
        "csv-quoting": tree_input(
            [Entry(b"0000:00:08.0,\"x\"", {"uevent": b"PCI_ID=8086:15BB\nDRIVER=a,b\"c\n"})],
            [usb(b"1-6", idVendor=b"1234\n", manufacturer=b"Acme, \"Quoted\" \\ Co\n",
                 product=b"Tab\there\rCR\n")], b"\""),
        "uevent-keys": tree_input(
            [Entry(b"0000:00:09.0", {"uevent": b"DRIVER=first\nDRIVER=\nPCI_ID=\nPCI_ID=1AF4:1000\n"
                                               b"=\n\nPCI_CLASS=C0330\nPCI_CLASS=zz\nPCI_SLOT_NAME=\n"},
                   b"../../../bus/pci/drivers/from-link", b"9.9\n")],
            [usb(b"1-7", idVendor=b"1d6b\n", uevent=b"DRIVER=\nDEVTYPE=usb_device\n")]),
        "uevent-long-line": tree_input(
            [Entry(b"0000:00:0a.0", {"uevent": b"X=" + b"x" * 600 + b"DRIVER=cut\nDRIVER=" + b"d" * 300 + b"\n"
                                               b"PCI_ID=" + b"8" * 70 + b":1\n"})],
            [HUB]),
        "uevent-chunks": tree_input(
            [Entry(b"0000:00:0b.0", {"uevent": b"A=1\n" * 1100 + b"DRIVER=late\nPCI_ID=10DE:1EB8\n"})],
            [HUB]),
        "pci-ids": tree_input(
            [Entry(b"0000:00:0c.0", {"uevent": b"PCI_ID=8086\nPCI_CLASS=1060400\n"}),
             Entry(b"0000:00:0d.0", {"uevent": b"PCI_ID=:1234\nPCI_CLASS=FF0000\n"}),
             Entry(b"0000:00:0e.0", {"vendor": b"0X10DE:extra\n", "class": b"060400\n"})],
            [HUB]),
        "class-codes": tree_input(
            [Entry(b"0000:00:0f.0", {"uevent": b"PCI_CLASS=130000\nPCI_ID=1B36:0001\n"}),
             Entry(b"0000:00:10.0", {"uevent": b"PCI_CLASS=400000\nPCI_ID=1234567890abcdef0:1\n"}),
             Entry(b"0000:00:11.0", {"class": b"0xffff00\n", "vendor": b"0x\n"})],
            [HUB]),
        "usb-names": tree_input(
            [BARE],
            [usb(b"usb12", idVendor=b"1d6b\n"), usb(b"1-0:1.0", idVendor=b"1d6b\n"), usb(b"usb", idVendor=b"1d6b\n")]),
        "usb-fallbacks": tree_input(
            [BARE],
            [usb(b"2-2", idVendor=b"8087\n"), usb(b"2-3", idVendor=b"\n", product=b"No vendor\n"),
             usb(b"2-4", idVendor=b"046d\n", manufacturer=b"Generic\n")]),
        "driver-links": tree_input(
            [Entry(b"0000:00:12.0", {}, b"nodriver"),
             Entry(b"0000:00:13.0", {}, b"../../../bus/pci/drivers/"),
             Entry(b"0000:00:14.0", {}, b"../../../bus/pci/drivers/bochs-drm", b"2\n")],
            [Entry(b"3-4", {"idVendor": b"0bda\n"}, b"/" * 300 + b"usb-storage", b"1.0\n")]),
        "long-link-target": tree_input(
            [Entry(b"0000:00:1a.0", {"uevent": b"PCI_ID=8086:1234\n"}, b"x" * 1021 + b"/abc")],
            [Entry(b"3-6", {"idVendor": b"0bda\n"}, b"../" * 300 + b"usb-storage")]),
        "module-names": tree_input(
            [Entry(b"0000:00:15.0", {"uevent": b"DRIVER=..\n"}),
             Entry(b"0000:00:16.0", {"uevent": b"DRIVER=../../etc\n"}),
             Entry(b"0000:00:17.0", {"uevent": b"DRIVER=" + b"m" * 200 + b"\n"}, None, b"long\n")],
            [Entry(b"3-5", {"idVendor": b"0bda\n", "uevent": b"DRIVER=.\n"})]),
        "plain-dirs": tree_input(
            [Entry(b"0000:00:18.0", {"uevent": b"PCI_ID=8086:1234\n"}, plain_dir=True)],
            [Entry(b"4-1", {"idVendor": b"8086\n", "product": b"Plain\n"}, plain_dir=True)]),
        "long-texts": tree_input(
            [Entry(b"0000:00:19.0", {"vendor": b"v" * 70 + b"\n", "device": b"d" * 70 + b"\n", "class": b"c" * 70})],
            [usb(b"4-2", idVendor=b"i" * 40 + b"\n", idProduct=b"p" * 40 + b"\n",
                 manufacturer=b"m" * 127 + b"\n", product=b"q" * 127 + b"\n", uevent=b"DRIVER=hid\n")]),
        # The uevent counter of a still tree: a count, one longer than what is compared, none.
        "uevent-counter": tree_input([AHCI], [HUB], b"usb", counter=b"4711\n"),
        "uevent-counter-long": tree_input([BOCHS], [CRW], counter=b"9" * 40 + b"\n"),
        "uevent-counter-empty": tree_input([BARE], [NOSTR], counter=b""),
    }
    return seeds


def hand_render():
    six = lambda *t: record(*t)  # noqa: E731
    ahci = six(b"pci:0000:00:1f.2", b"PCI 8086:2922 [ahci]", b"Intel (8086)", b"3.0", b"",
               b"Mass storage (0x010601)", b"ahci")
    hub = six(b"usb:1-1", b"USB2.0 Hub [usb]", b"0x05e3", b"", b"", b"USB", b"usb")
    return {
        "worked": render_input([ahci, hub]),
        "query-driver-only": render_input([ahci, six(b"usb:2-1", b"USB 8087:0029", b"0x8087", b"", b"",
                                                     b"USB", b"btusb")], b"BTUSB"),
        "query-case": render_input([ahci], b"iNtEl"),
        "empty-fields": render_input([six()]),
        "json-escapes": render_input([six(b"q\"b\\s", b"tab\tlf\ncr\rbs\bff\f", b"esc\x1b ctl\x01\x1f",
                                          b"/slash/", b"\x7f", b"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")]),
        "csv-quoting": render_input([six(b"a,b", b"x\"y", b"\"", b"line\nfeed", b"cr\r", b"  spaced  ")]),
        "ill-formed-cut": render_input([six(b"id", b"desc \xe2\x82")]),
        "ill-formed-stray": render_input([six(b"id", b"", b"\x80 stray")]),
        "ill-formed-overlong": render_input([six(b"id", b"", b"", b"\xc0\xaf \xe0\x80\xaf")]),
        "ill-formed-surrogate": render_input([six(b"id", b"", b"", b"", b"\xed\xa0\x80")]),
        "ill-formed-above": render_input([six(b"id", b"", b"", b"", b"", b"\xf4\x90\x80\x80")]),
        "ill-formed-driver": render_input([six(b"id", b"d", b"v", b"", b"", b"c", b"\xff\xfe")], b"\xff"),
        "ill-formed-filtered-out": render_input([ahci, six(b"bad", b"\xff")], b"ahci"),
        "unterminated": render_input([b"pci:"], filler=ord("a")),
        "unterminated-utf8": render_input([b"usb:"], filler=0xC3),
        "growth": render_input([ahci, hub, six(b"pci:x")], rounds=6),
        "growth-query": render_input([ahci, hub], b"usb", rounds=8),
        "long-query": render_input([six(b"x" * 127)], b"x" * 63),
    }


def hand_query():
    return {
        "empty": b"",
        "intel": b"intel",
        "INTEL-upper": b"INTEL",
        "vendor-id": b"8086",
        "hex-prefix": b"0x",
        "bracket": b"[",
        "driver-cut-tail": b"-tail",
        "driver-only": b"BTUSB",
        "driver-hyphen": b"usb-storage",
        "version": b"3.2.6-k",
        "class": b"Network (0x02",
        "utf8-small": "\u00fc".encode(),
        "utf8-capital": "\u00dc".encode(),
        "utf8-lead-byte": b"\xc3",
        "euro": EURO,
        "comma": b",",
        "quote": b"\"",
        "backslash": b"\\",
        "tab": b"\t",
        "whole-desc": b"PCI 8086:15BB [e1000e]",
        "longer-than-field": b"m" * 256,
        "nul-inside": b"usb\x00pci",
        "ends-at-text-end": b"Hub]",
    }


def inventory_forms(name, list_json):
    """An inventory as list writes it, indented, as --lines writes it, and as a state file."""
    doc = json.loads(list_json)
    devices = doc["devices"]
    compact = [json.dumps(d, ensure_ascii=False, separators=(",", ":")).encode() for d in devices]
    history = b'{"history":{"started":1700000000,"added":3,"removed":1,"changed":2,' \
        b'"last_change":1700000600},'
    return {
        f"{name}-list": list_json,
        f"{name}-pretty": json.dumps(doc, ensure_ascii=False, indent=2).encode() + b"\n",
        f"{name}-lines": b"".join(c + b"\n" for c in compact),
        f"{name}-state": history + list_json[1:].rstrip(b"\n") + b"\n",
    }


def machine_inventories(machines):
    seeds = {}
    for m in sorted(os.listdir(machines)):
        for f in ("list.json", "find.json"):
            path = os.path.join(machines, m, f)
            if os.path.isfile(path):
                with open(path, "rb") as fh:
                    seeds.update(inventory_forms(f"{m}-{f[:-5]}", fh.read()))
    return seeds


def hand_inventory():
    """The refusal tables' texts, and the edges of what is read."""
    dev = b'{"id":"pci:0000:00:1f.2","desc":"PCI 8086:2922 [ahci]","vendor":"Intel (8086)",' \
        b'"driver_version":"3.0","driver_date":"","class":"Mass storage (0x010601)"}'
    d, e = b'{"devices":[', b"]}"
    return {
        "none": d + e + b"\n",
        "empty": b"",
        "blank": b"\n",
        "object": b"{}",
        "device-key": b'{"device":[]}',
        "not-json": b"not json",
        "cut": d + dev[:60],
        "two-documents": d + e + b"\n" + d + e + b"\n",
        "not-utf8": b'{"devices":[{"id":"\xff"}]}',
        "top-array": b"[]",
        "devices-object": b'{"devices":{}}',
        "devices-twice": b'{"devices":[],"devices":[]}',
        "unknown-top": b'{"devices":[],"x":1}',
        "device-number": d + b"1" + e,
        "member-twice": d + b'{"id":"a","id":"b"}' + e,
        "unknown-member": d + b'{"driver":"ahci"}' + e,
        "escaped-key": d + b'{"\\u001b[31m\\u202e":""}' + e,
        "nul-key": d + b'{"a\\u0000b":""}' + e,
        "nul-value": d + dev.replace(b'"3.0"', b'"3\\u00000"') + e,
        "long-key": b'{"devices":[],"' + b"k" * 262 + "\u20ac\u20ac".encode() + b'":1}',
        "long-desc": d + dev.replace(b"PCI 8086:2922 [ahci]", b"x" * 256) + e,
        "id-twice": d + dev + b"," + dev + e,
        "lines-id-twice": dev + b"\n" + dev + b"\n",
        "lines-crlf": dev + b"\r\n",
        "lines-no-end": dev,
        "lines-blank": dev + b"\n\n" + dev + b"\n",
        "lines-document": dev + b'\n{"devices":[]}\n',
        "history-short": b'{"history":{"started":1},"devices":[]}',
        "history-negative": b'{"history":{"started":1,"added":-1,"removed":0,"changed":0,'
        b'"last_change":1},"devices":[]}',
        "history-array": b'{"history":[],"devices":[]}',
        "surrogate": d + dev.replace(b"ahci", b"\\ud800") + e,
        "escapes": d + dev.replace(b"ahci", b'q\\" b\\\\ \\u001B[0m \\u00e9 \\u202e') + e,
    }


def write(target, seeds):
    out = os.path.join(HERE, "corpus", target)
    os.makedirs(out, exist_ok=True)
    for old in os.listdir(out):
        os.remove(os.path.join(out, old))
    for name, data in sorted(seeds.items()):
        safe = "".join(c if c.isalnum() or c in "-_." else "_" for c in name)
        with open(os.path.join(out, safe), "wb") as f:
            f.write(data)
    print(f"{target}: {len(seeds)} inputs")


def main():
    machines = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "tests", "machines")
    tree, render, query = machine_seeds(machines)
    tree.update(hand_tree())
    render.update(hand_render())
    query.update(hand_query())
    write("fuzz_tree", tree)
    write("fuzz_render", render)
    write("fuzz_query", query)
    inventories = machine_inventories(machines)
    inventories.update(hand_inventory())
    write("fuzz_inventory", inventories)


if __name__ == "__main__":
    main()
