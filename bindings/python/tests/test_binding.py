"""Tests of the kestrune_drv Python binding.

The fixture tests build small sysfs trees in a temporary directory and need umockdev's preload
library (LD_PRELOAD=libumockdev-preload.so.0), which serves $UMOCKDEV_DIR/sys at /sys and reads
UMOCKDEV_DIR at every call; they are skipped without it. The library is the one that
KESTRUNE_DRV_LIBRARY names, else the installed one. bindings/python/test.sh sets up both.
"""

import csv
import ctypes
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
sys.path.insert(0, PACKAGE_ROOT)

import kestrune_drv  # noqa: E402

PRELOADED = "libumockdev-preload.so" in os.environ.get("LD_PRELOAD", "")
needs_preload = unittest.skipUnless(PRELOADED, "needs LD_PRELOAD=libumockdev-preload.so.0")

CSV_HEADER = "id,desc,vendor,driver_version,driver_date,class\n"
PCI_BUS = "sys/bus/pci/devices/"
PCI_DEVICES = "sys/devices/pci0000:00/"
USB_BUS = "sys/bus/usb/devices/"
USB_HC = "sys/devices/pci0000:00/0000:00:14.0/"


def record(id, desc, vendor, driver_version, driver_date, cls):
    return dict(zip(kestrune_drv.FIELDS, (id, desc, vendor, driver_version, driver_date, cls)))


AHCI = record(
    "pci:0000:00:1f.2", "PCI 8086:2922 [ahci]", "Intel (8086)", "3.0", "", "Mass storage (0x010601)"
)
BOCHS = record(
    "pci:0000:00:02.0",
    "PCI 0x1234:0x1111 [bochs-drm]",
    "QEMU (0x1234)",
    "",
    "",
    "Display (0x030000)",
)
USB_1_1 = record("usb:1-1", "USB2.0 Hub [usb]", "0x05e3", "", "", "USB")
USB_1_2 = record("usb:1-2", "Generic USB2.0-CRW [usb]", "Generic (0x0bda)", "", "", "USB")
USB_2_1 = record("usb:2-1", "USB 8087:0029", "0x8087", "", "", "USB")


class Tree:
    """A fake sysfs tree under a fresh temporary directory; paths are relative to its root."""

    def __init__(self, mounted=True):
        """A tree with sys/bus (a mounted sysfs without devices), or nothing at all."""
        self.root = tempfile.mkdtemp(prefix="kestrune-py-")
        if mounted:
            self.d("sys/bus")

    def path(self, rel):
        return os.path.join(self.root, rel)

    def d(self, rel):
        os.makedirs(self.path(rel), exist_ok=True)

    def f(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as out:
            out.write(data.encode() if isinstance(data, str) else data)

    def l(self, rel, target):
        """A symbolic link at `rel`; a target starting with "sys/" is made relative to the link."""
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if target.startswith("sys/"):
            target = os.path.relpath(self.path(target), os.path.dirname(p))
        os.symlink(target, p)

    def use(self):
        os.environ["UMOCKDEV_DIR"] = self.root

    def remove(self):
        os.environ.pop("UMOCKDEV_DIR", None)
        shutil.rmtree(self.root, ignore_errors=True)

    def pci(self, entry, files, driver=None):
        """The PCI bus entry `entry`, linked to its device directory holding `files`."""
        dev = PCI_DEVICES + entry + "/"
        self.l(PCI_BUS + entry, dev.rstrip("/"))
        self.d(dev)
        for name, data in files.items():
            self.f(dev + name, data)
        if driver:
            self.d("sys/bus/pci/drivers/" + driver)
            self.l(dev + "driver", "sys/bus/pci/drivers/" + driver)

    def usb(self, entry, files, driver=None, parent=""):
        """The USB bus entry `entry` and its device directory; attribute texts get a line feed."""
        dev = USB_HC + parent + entry + "/"
        self.l(USB_BUS + entry, dev.rstrip("/"))
        self.d(dev)
        for name, data in files.items():
            if name != "uevent":
                data = (data.encode() if isinstance(data, str) else data) + b"\n"
            self.f(dev + name, data)
        if driver:
            self.l(dev + "driver", "sys/bus/usb/drivers/" + driver)

    # Typical devices: a PCI function with a uevent file, one without, and a small USB bus.
    def ahci(self):
        self.pci(
            "0000:00:1f.2",
            {
                "uevent": "DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\n"
                "PCI_SUBSYS_ID=1AF4:1100\nPCI_SLOT_NAME=0000:00:1f.2\n",
                "vendor": "0x8086\n",
                "device": "0x2922\n",
                "class": "0x010601\n",
            },
            driver="ahci",
        )
        self.f("sys/module/ahci/version", "3.0\n")

    def bochs(self):
        self.pci(
            "0000:00:02.0",
            {"vendor": "0x1234\n", "device": "0x1111\n", "class": "0x030000\n"},
            driver="bochs-drm",
        )

    def usb_bus(self):
        self.usb(
            "usb1",
            {
                "idVendor": "1d6b",
                "idProduct": "0002",
                "manufacturer": "Linux 6.1.0 xhci-hcd",
                "product": "xHCI Host Controller",
                "uevent": "DRIVER=usb\n",
            },
        )
        self.usb("1-0:1.0", {"idVendor": "1d6b", "uevent": "DRIVER=hub\n"}, parent="usb1/")
        self.usb(
            "1-1",
            {
                "idVendor": "05e3",
                "idProduct": "0608",
                "product": "USB2.0 Hub",
                "uevent": "DRIVER=usb\n",
            },
            parent="usb1/",
        )
        self.usb("1-1:1.0", {"idVendor": "05e3", "uevent": "DRIVER=hub\n"}, parent="usb1/1-1/")
        self.usb(
            "1-2",
            {
                "idVendor": "0bda",
                "idProduct": "0129",
                "manufacturer": "Generic",
                "product": "USB2.0-CRW",
                "uevent": "DRIVER=usb\n",
            },
            parent="usb1/",
        )
        self.usb(
            "2-1",
            {"idVendor": "8087", "idProduct": "0029", "uevent": "MAJOR=189\nDEVTYPE=usb_device\n"},
            parent="usb2/",
        )

    def order(self, bus):
        """Entry names in the order the bus directory yields them."""
        return os.listdir(self.path(bus))


def json_form(dev):
    """A Device's dict without the driver: the members that the JSON has."""
    d = dev.as_dict()
    del d["driver"]
    return d


def csv_rows(text):
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return rows[0], rows[1:]


class Case(unittest.TestCase):
    def setUp(self):
        os.environ.pop("UMOCKDEV_DIR", None)
        self.addCleanup(os.environ.pop, "UMOCKDEV_DIR", None)

    def tree(self, mounted=True):
        t = Tree(mounted)
        self.addCleanup(t.remove)
        return t

    def check_shape(self, devices):
        self.assertIsInstance(devices, list)
        for dev in devices:
            self.assertEqual(tuple(dev), kestrune_drv.FIELDS)
            for value in dev.values():
                self.assertIsInstance(value, str)
        return devices

    def listed(self):
        return self.check_shape(kestrune_drv.list_dicts())

    def found(self, query):
        return self.check_shape(kestrune_drv.find_dicts(query))


@needs_preload
class FixtureTrees(Case):
    def test_preload_switches_trees_between_calls(self):
        a, b, empty = self.tree(), self.tree(), self.tree()
        a.ahci()
        b.bochs()
        # A bus with no devices: a tree without /sys/bus is "sysfs is not mounted".
        empty.d("sys/bus/pci/devices")
        for t, want in ((a, [AHCI]), (b, [BOCHS]), (empty, []), (a, [AHCI])):
            t.use()
            self.assertEqual(self.listed(), want)
        empty.use()
        self.assertEqual(kestrune_drv.export_csv(), CSV_HEADER)
        # No sysfs at all is a failure, not an empty machine.
        self.tree(mounted=False).use()
        for call in (kestrune_drv.list_dicts, kestrune_drv.list_devices, kestrune_drv.export_csv):
            with self.subTest(call.__name__):
                with self.assertRaises(kestrune_drv.Error) as cm:
                    call()
                self.assertEqual(cm.exception.message, "sysfs is not mounted")

    def test_pci_with_and_without_uevent(self):
        cases = [
            ("with uevent", Tree.ahci, AHCI, "INTEL"),
            ("without uevent", Tree.bochs, BOCHS, "Qemu"),
        ]
        for name, build, want, query in cases:
            with self.subTest(name):
                t = self.tree()
                build(t)
                t.use()
                self.assertEqual(self.listed(), [want])
                self.assertEqual(self.found(query), [want])
                self.assertEqual(self.found("usb"), [])
                line = ",".join(want.values()) + "\n"
                self.assertEqual(kestrune_drv.export_csv(), CSV_HEADER + line)
                self.assertEqual(kestrune_drv.last_error(), "")
                t.remove()

    def test_usb_bus_follows_pci(self):
        t = self.tree()
        t.ahci()
        t.usb_bus()
        t.use()
        want = {"1-1": USB_1_1, "1-2": USB_1_2, "2-1": USB_2_1}
        usb = [want[name] for name in t.order(USB_BUS) if name in want]
        self.assertEqual(self.listed(), [AHCI] + usb)
        header, rows = csv_rows(kestrune_drv.export_csv())
        self.assertEqual(header, list(kestrune_drv.FIELDS))
        self.assertEqual(rows, [list(r.values()) for r in [AHCI] + usb])

    def test_find(self):
        t = self.tree()
        t.ahci()
        t.bochs()
        t.usb_bus()
        t.usb("3-1", {"idVendor": "1234", "idProduct": "0001", "product": "Écran 24"})
        t.use()
        everything = self.listed()
        self.assertEqual(len(everything), 6)
        cases = [
            ("upper case", "INTEL", {"pci:0000:00:1f.2"}),
            ("lower case", "intel", {"pci:0000:00:1f.2"}),
            ("bytes, mixed case", b"iNtEl", {"pci:0000:00:1f.2"}),
            ("driver name", "BOCHS-DRM", {"pci:0000:00:02.0"}),
            ("class", "usb", {"usb:1-1", "usb:1-2", "usb:2-1", "usb:3-1"}),
            ("vendor id", "0X8087", {"usb:2-1"}),
            ("no match", "no such device", set()),
            ("UTF-8 text", "Écran", {"usb:3-1"}),
            ("UTF-8 bytes", "Écran".encode(), {"usb:3-1"}),
            ("non-ASCII letters keep their case", "éCRAN", set()),
            ("empty", "", {d["id"] for d in everything}),
            ("None", None, {d["id"] for d in everything}),
        ]
        for name, query, ids in cases:
            with self.subTest(name, query=query):
                want = [d for d in everything if d["id"] in ids]
                self.assertEqual(self.found(query), want)
                # The records path selects the same devices as drv_find().
                self.assertEqual([json_form(d) for d in kestrune_drv.find_devices(query)], want)
                self.assertEqual(kestrune_drv.last_error(), "")

    def test_bad_queries(self):
        cases = [
            ("a\0b", ValueError),
            (b"\0", ValueError),
            (12, TypeError),
            (bytearray(b"x"), TypeError),
        ]
        for query, exc in cases:
            with self.subTest(query=query):
                with self.assertRaises(exc):
                    kestrune_drv.find_devices(query)

    def test_csv_quoting(self):
        t = self.tree()
        t.ahci()
        t.usb(
            "1-1",
            {
                "idVendor": "1234",
                "manufacturer": "Acme, Inc.",
                "product": 'Pro "X"',
                "uevent": "DRIVER=usb\n",
            },
        )
        t.use()
        usb = record("usb:1-1", 'Acme, Inc. Pro "X" [usb]', "Acme, Inc. (0x1234)", "", "", "USB")
        self.assertEqual(self.listed(), [AHCI, usb])
        self.assertEqual(
            kestrune_drv.export_csv(),
            CSV_HEADER
            + ",".join(AHCI.values())
            + "\n"
            + 'usb:1-1,"Acme, Inc. Pro ""X"" [usb]","Acme, Inc. (0x1234)",,,USB\n',
        )

    def ill_formed_tree(self):
        """A hub, and a USB device whose product is not UTF-8."""
        t = self.tree()
        t.usb("1-1", {"idVendor": "05e3", "product": "USB2.0 Hub", "uevent": "DRIVER=usb\n"})
        t.usb("1-2", {"idVendor": "1234", "product": b"Caf\xe9 Noir", "uevent": "DRIVER=usb\n"})
        t.use()
        return t

    def test_null_result_raises_with_the_library_message(self):
        self.ill_formed_tree()
        calls = [
            ("list", kestrune_drv.list_dicts, "drv_list"),
            ("find None", lambda: kestrune_drv.find_dicts(None), "drv_find"),
            # The escaped byte of the str is the byte 0xE9 of the product.
            ("find escaped byte", lambda: kestrune_drv.find_dicts("Caf\udce9"), "drv_find"),
        ]
        for name, call, function in calls:
            with self.subTest(name):
                with self.assertRaises(kestrune_drv.Error) as cm:
                    call()
                self.assertIsInstance(cm.exception, RuntimeError)
                self.assertEqual(str(cm.exception), "yyjson_mut_write failed")
                self.assertEqual(cm.exception.message, "yyjson_mut_write failed")
                self.assertEqual(cm.exception.function, function)
                self.assertEqual(kestrune_drv.last_error(), "yyjson_mut_write failed")
        # A filter that leaves the device out succeeds, and clears the message.
        hub = record("usb:1-1", "USB2.0 Hub [usb]", "0x05e3", "", "", "USB")
        self.assertEqual(self.found("hub"), [hub])
        self.assertEqual(kestrune_drv.last_error(), "")

    def test_csv_keeps_bytes_that_are_not_utf8(self):
        self.ill_formed_tree()
        text = kestrune_drv.export_csv()
        self.assertIsInstance(text, str)
        self.assertIn("usb:1-2,Caf\udce9 Noir [usb],0x1234,,,USB\n", text)
        raw = text.encode("utf-8", "surrogateescape")
        self.assertIn(b"usb:1-2,Caf\xe9 Noir [usb],0x1234,,,USB\n", raw)
        self.assertEqual(text.count("\n"), 3)

    def test_every_returned_text_is_freed(self):
        self.ill_formed_tree()
        shim = Counting(kestrune_drv._load())
        with mock.patch.object(kestrune_drv, "_lib", shim):
            for call in (
                kestrune_drv.list_dicts,
                lambda: kestrune_drv.find_dicts("hub"),
                lambda: kestrune_drv.find_dicts("Caf\udce9"),
                kestrune_drv.export_csv,
                lambda: kestrune_drv.find_dicts(b"nothing"),
            ):
                try:
                    call()
                except kestrune_drv.Error:
                    pass
        self.assertEqual(len(shim.returned), 3)  # two finds and the CSV succeed
        self.assertEqual(sorted(shim.freed), sorted(shim.returned))

    def test_text_is_freed_when_it_cannot_be_read(self):
        libc = ctypes.CDLL(None)
        libc.strdup.argtypes = [ctypes.c_char_p]
        libc.strdup.restype = ctypes.c_void_p
        cases = [
            ("not JSON", b"{not json"),
            ("no devices member", b'{"list":[]}'),
            ("devices not a list", b'{"devices":{}}'),
            ("device not an object", b'{"devices":["x"]}'),
            ("not UTF-8", b'{"devices":[{"id":"\xff"}]}'),
        ]
        for name, text in cases:
            with self.subTest(name):
                shim = Counting(kestrune_drv._load())
                ptr = libc.strdup(text)  # drv_free_string releases it with free()
                shim.drv_list = lambda: shim.note(ptr)
                with mock.patch.object(kestrune_drv, "_lib", shim):
                    with self.assertRaises(kestrune_drv.Error):
                        kestrune_drv.list_dicts()
                self.assertEqual(shim.freed, [ptr])


# The library's messages for a failed request, the old ones and those of sysfs reading.
LIBRARY_MESSAGES = (
    "out of memory growing inventory",
    "yyjson_mut_write failed",
    "too many open files reading sysfs",
    "out of memory reading sysfs",
    "readdir failed",
    "opendir failed",
    "sysfs is not mounted",
)


@needs_preload
class DeviceRecords(Case):
    """list_devices() and find_devices(): the records of drv_plat_enumerate() as Device."""

    def test_records_hold_the_driver(self):
        t = self.tree()
        t.ahci()
        t.bochs()
        t.usb_bus()
        t.use()
        devices = kestrune_drv.list_devices()
        self.assertTrue(all(isinstance(d, kestrune_drv.Device) for d in devices))
        self.assertEqual([json_form(d) for d in devices], self.listed())
        for d in devices:
            self.assertEqual(tuple(d.as_dict()), kestrune_drv.RECORD_FIELDS)
            self.assertEqual(d.as_dict()["driver"], d.driver)
        drivers = {d.id: d.driver for d in devices}
        self.assertEqual(drivers["pci:0000:00:1f.2"], "ahci")
        self.assertEqual(drivers["pci:0000:00:02.0"], "bochs-drm")
        self.assertEqual(drivers["usb:1-2"], "usb")
        self.assertEqual(drivers["usb:2-1"], "")
        ahci = next(d for d in devices if d.id == "pci:0000:00:1f.2")
        self.assertEqual(ahci.class_, "Mass storage (0x010601)")
        with self.assertRaises(AttributeError):
            ahci.driver = "other"  # frozen

    def test_records_not_utf8_keep_their_bytes(self):
        self.ill_formed_tree()
        dev = next(d for d in kestrune_drv.list_devices() if d.id == "usb:1-2")
        self.assertEqual(dev.desc.encode("utf-8", "surrogateescape"), b"Caf\xe9 Noir [usb]")
        self.assertEqual([d.id for d in kestrune_drv.find_devices(b"caf\xe9")], ["usb:1-2"])

    def ill_formed_tree(self):
        return FixtureTrees.ill_formed_tree(self)


class Structures(unittest.TestCase):
    """The ctypes structures against the library's own layout: a record pushed with every field
    filled to its width comes back field by field."""

    def test_pushed_record_reads_back(self):
        lib = kestrune_drv._load()
        widths = dict(
            id=128, desc=256, vendor=256, driver_version=64, driver_date=64, class_=256, driver=256
        )
        self.assertEqual(tuple(widths), tuple(n for n, _ in kestrune_drv._DrvDevice._fields_))
        rec = kestrune_drv._DrvDevice()
        texts = {}
        for i, (name, width) in enumerate(widths.items()):
            texts[name] = (chr(ord("a") + i) * (width - 1)).encode()
            setattr(rec, name, texts[name])
        inv = kestrune_drv._DrvInventory()
        lib.drv_inventory_init(ctypes.byref(inv))
        try:
            for _ in range(17):  # past the first block of 16: the block moves
                self.assertEqual(lib.drv_inventory_push(ctypes.byref(inv), ctypes.byref(rec)), 0)
            self.assertEqual((inv.count, inv.capacity), (17, 32))
            back = kestrune_drv._record(inv.items[16])
        finally:
            lib.drv_inventory_free(ctypes.byref(inv))
        self.assertEqual((inv.count, inv.capacity, bool(inv.items)), (0, 0, False))
        for name, text in texts.items():
            self.assertEqual(getattr(back, name).encode(), text, name)


class LibraryShim:
    """Stands in for the loaded library: forwards every call, except that the request named
    `failing` sets the error message `message` and fails as the library does."""

    def __init__(self, real, failing, message):
        self._real = real
        self._failing = failing
        self._message = message.encode()
        self.freed_inventories = 0

    def __getattr__(self, name):
        return getattr(self._real, name)

    def _fail(self, null):
        self._real.drv_set_error(b"%s", self._message)
        return null

    def drv_plat_enumerate(self, inv):
        if self._failing == "drv_plat_enumerate":
            # Records pushed before the failure stay in the inventory, to be freed.
            self._real.drv_inventory_push(inv, ctypes.byref(kestrune_drv._DrvDevice()))
            return self._fail(-1)
        return self._real.drv_plat_enumerate(inv)

    def drv_inventory_free(self, inv):
        self.freed_inventories += 1
        self._real.drv_inventory_free(inv)

    def drv_list(self):
        return self._fail(None) if self._failing == "drv_list" else self._real.drv_list()

    def drv_find(self, query):
        return self._fail(None) if self._failing == "drv_find" else self._real.drv_find(query)

    def drv_export_csv(self):
        if self._failing == "drv_export_csv":
            return self._fail(None)
        return self._real.drv_export_csv()


class Messages(unittest.TestCase):
    """Whatever message the library gives for a failure is the text of the Error raised."""

    def test_every_message_passes_through(self):
        calls = [
            (kestrune_drv.list_devices, "drv_plat_enumerate"),
            (lambda: kestrune_drv.find_devices("x"), "drv_plat_enumerate"),
            (kestrune_drv.list_dicts, "drv_list"),
            (lambda: kestrune_drv.find_dicts("x"), "drv_find"),
            (kestrune_drv.export_csv, "drv_export_csv"),
        ]
        real = kestrune_drv._load()
        for message in LIBRARY_MESSAGES:
            for call, function in calls:
                with self.subTest(message=message, function=function):
                    shim = LibraryShim(real, function, message)
                    with mock.patch.object(kestrune_drv, "_lib", shim):
                        with self.assertRaises(kestrune_drv.Error) as cm:
                            call()
                    self.assertEqual(str(cm.exception), message)
                    self.assertEqual(cm.exception.message, message)
                    self.assertEqual(cm.exception.function, function)
                    if function == "drv_plat_enumerate":
                        self.assertEqual(shim.freed_inventories, 1)

    def test_command_prints_the_message(self):
        real = kestrune_drv._load()
        from kestrune_drv import __main__ as command

        for args, function in (([], "drv_list"), (["list"], "drv_list"),
                               (["find", "x"], "drv_find"), (["csv"], "drv_export_csv")):
            with self.subTest(args=args):
                shim = LibraryShim(real, function, "readdir failed")
                err = io.StringIO()
                with mock.patch.object(kestrune_drv, "_lib", shim), mock.patch("sys.stderr", err):
                    self.assertEqual(command.main(args), 1)
                self.assertEqual(err.getvalue(), "kestrune_drv: readdir failed\n")


TRY_HELP = b"Try 'python3 -m kestrune_drv --help' for more information.\n"
NO_TABLE = "no table here: for the table, run the kestrune-drv command"


def run_module(*args, env=None, **kw):
    """python3 -m kestrune_drv ARGS in a fresh interpreter; the streams are captured as bytes
    unless `kw` says otherwise."""
    env = dict(os.environ if env is None else env, PYTHONPATH=PACKAGE_ROOT)
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(
        [sys.executable, "-m", "kestrune_drv", *args], env=env, stderr=subprocess.PIPE, **kw
    )


def closed_pipe():
    """The writing end of a pipe whose reader has gone."""
    r, w = os.pipe()
    os.close(r)
    return w


# Where a write to standard output fails, and how the command says so: a full device, a pipe
# with no reader (started with SIGPIPE ignored, and with its default disposition, which the
# command dies of and Python replaces by its own SIG_IGN), and a descriptor 1 closed at start.
WRITE_FAILURES = (
    ("full", lambda: os.open("/dev/full", os.O_WRONLY), "No space left on device"),
    ("closed pipe, SIGPIPE ignored", closed_pipe, "Broken pipe"),
    ("closed pipe, SIGPIPE default", closed_pipe, "Broken pipe"),
    ("closed descriptor", None, "Bad file descriptor"),
)


def failing_stdout(name, sink):
    """Keyword arguments of subprocess.run for one of WRITE_FAILURES, and the descriptor to close
    after the run."""
    if sink is None:
        return {"preexec_fn": lambda: os.close(1)}, None
    fd = sink()
    # restore_signals=False: the child inherits this interpreter's SIGPIPE, ignored.
    return {"stdout": fd, "restore_signals": not name.endswith("ignored")}, fd


@needs_preload
class Command(Case):
    """python -m kestrune_drv, in a fresh interpreter under the preload."""

    def run_module(self, *args, **kw):
        return run_module(*args, **kw)

    def test_requests(self):
        t = self.tree()
        t.ahci()
        t.use()
        json_text = kestrune_drv._json_text()
        ahci = kestrune_drv._json_text("ahci", True)
        pretty = (
            b'{\n  "devices": [\n    {\n      "id": "pci:0000:00:1f.2",\n'
            b'      "desc": "PCI 8086:2922 [ahci]",\n      "vendor": "Intel (8086)",\n'
            b'      "driver_version": "3.0",\n      "driver_date": "",\n'
            b'      "class": "Mass storage (0x010601)"\n    }\n  ]\n}\n'
        )
        line = json_text[len(b'{"devices":[') : -len(b"]}")] + b"\n"
        version = f"kestrune_drv {kestrune_drv.__version__}\n".encode()
        cases = [
            ((), json_text + b"\n"),  # list, the default
            (("list",), json_text + b"\n"),
            (("find", "ahci"), ahci + b"\n"),
            (("csv",), kestrune_drv.export_csv().encode()),
            (("--pretty", "list"), pretty),
            (("list", "-p"), pretty),
            (("find", "--pre", "AHCI"), pretty),
            (("find", "--p", "AHCI"), pretty),
            (("--pretty",), pretty),
            (("--lines", "list"), line),
            (("-l",), line),
            (("find", "-l", "ahci"), line),
            (("--lines", "find", "no such device"), b""),
            (("find", "--", "-ahci"), b'{"devices":[]}\n'),
            (("find", "--", "--lines"), b'{"devices":[]}\n'),
            (("--version",), version),
            (("-V", "frobnicate"), version),
            (("--help",), None),
            (("-h", "--version"), None),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                proc = self.run_module(*args)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                if out is None:
                    self.assertTrue(proc.stdout.startswith(b"usage: python3 -m kestrune_drv"))
                    self.assertIn(b"run the installed kestrune-drv command", proc.stdout)
                    self.assertIn(b"3  standard output could not be written", proc.stdout)
                else:
                    self.assertEqual(proc.stdout, out)

    def test_usage_errors(self):
        cases = [
            (("table",), NO_TABLE),
            (("table", "x"), NO_TABLE),
            (("-p", "table"), NO_TABLE),
            (("--names", "table"), "unrecognized arguments: --names"),
            (("metrics",), "unknown command 'metrics'"),
            (("frobnicate",), "unknown command 'frobnicate'"),
            (("find",), "find needs a QUERY"),
            (("--lines", "find"), "find needs a QUERY"),
            (("find", "a", "b"), "unexpected argument 'b'"),
            (("find", "-ahci"), "unrecognized arguments: -ahci"),
            (("--pretty", "csv"), "--pretty applies to list and find only, not to 'csv'"),
            (("--lines", "csv"), "--lines applies to list and find only, not to 'csv'"),
            (("-pl", "list"), "argument -l/--lines: not allowed with argument -p/--pretty"),
            (("--pretty=1", "list"), "argument -p/--pretty: ignored explicit argument '1'"),
            (("-x",), "unrecognized arguments: -x"),
            (("-h", "--frob"), "unrecognized arguments: --frob"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                proc = self.run_module(*args)
                self.assertEqual((proc.returncode, proc.stdout), (2, b""))
                self.assertEqual(proc.stderr, f"kestrune_drv: {reason}\n".encode() + TRY_HELP)

    def test_write_errors(self):
        """One line on standard error and status 3, for every command: no traceback, and no
        second complaint from the interpreter's own flush at exit."""
        t = self.tree()
        t.ahci()
        t.usb_bus()
        t.use()
        commands = [(), ("list",), ("--pretty", "list"), ("--lines", "list"), ("find", "usb"),
                    ("csv",), ("--help",), ("--version",)]
        for name, sink, reason in WRITE_FAILURES:
            for args in commands:
                with self.subTest(name, args=args):
                    kw, fd = failing_stdout(name, sink)
                    try:
                        proc = self.run_module(*args, **kw)
                    finally:
                        if fd is not None:
                            os.close(fd)
                    want = f"kestrune_drv: cannot write standard output: {reason}\n"
                    self.assertEqual((proc.returncode, proc.stderr.decode()), (3, want))

    def test_failure_and_csv_of_bad_bytes(self):
        FixtureTrees.ill_formed_tree(self)
        for args in (("list",), ("--pretty", "list"), ("--lines", "find", "usb")):
            with self.subTest(args=args):
                proc = self.run_module(*args)
                self.assertEqual((proc.returncode, proc.stdout), (1, b""))
                self.assertEqual(proc.stderr, b"kestrune_drv: yyjson_mut_write failed\n")
        proc = self.run_module("csv")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"usb:1-2,Caf\xe9 Noir [usb],0x1234,,,USB\n", proc.stdout)


from kestrune_drv import __main__ as command  # noqa: E402


class CommandLine(unittest.TestCase):
    """How -m reads its arguments (argparse): options before or after the command, long ones
    abbreviated, everything after "--" an operand."""

    def test_parse(self):
        cases = [
            ([], (False, False, "list", [])),
            (["list", "-p"], (True, False, "list", [])),
            (["find", "usb", "-l"], (False, True, "find", ["usb"])),
            (["find", "--", "-pci"], (False, False, "find", ["-pci"])),
            (["--", "find", "-x"], (False, False, "find", ["-x"])),
            (["find", "-"], (False, False, "find", ["-"])),
            (["find", ""], (False, False, "find", [""])),
            (["--lin", "find", "usb"], (False, True, "find", ["usb"])),
            (["--p", "list"], (True, False, "list", [])),
            (["csv"], (False, False, "csv", [])),
            (["-V", "frob"], None),
            (["--h", "table"], None),
            (["table"], NO_TABLE),
            (["-p", "table"], NO_TABLE),
            (["metrics"], "unknown command 'metrics'"),
            (["--", "-p"], "unknown command '-p'"),
            (["find"], "find needs a QUERY"),
            (["find", "a", "b"], "unexpected argument 'b'"),
            (["csv", "x"], "unexpected argument 'x'"),
            (["-p", "csv"], "--pretty applies to list and find only, not to 'csv'"),
            (["-l", "csv"], "--lines applies to list and find only, not to 'csv'"),
            (["-pl", "list"], "argument -l/--lines: not allowed with argument -p/--pretty"),
            (["--names"], "unrecognized arguments: --names"),
            (["-x", "list"], "unrecognized arguments: -x"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                if isinstance(want, str):
                    with self.assertRaises(command.UsageError) as cm:
                        command.parse(args)
                    self.assertEqual(str(cm.exception), want)
                    err = io.StringIO()
                    with mock.patch("sys.stderr", err):
                        self.assertEqual(command.main(args), 2)
                    self.assertEqual(err.getvalue().encode(),
                                     f"kestrune_drv: {want}\n".encode() + TRY_HELP)
                    continue
                ns = command.parse(args)
                if want is None:  # --help or --version: the rest is not looked at
                    self.assertTrue(ns.help or ns.version)
                else:
                    self.assertEqual((ns.pretty, ns.lines, ns.command, ns.operands), want)


# A backslash and what it escapes, matched from the left, so that an escaped backslash is taken
# whole and never read as the start of another escape.
ESCAPE = re.compile(r"\\(?:u([0-9a-f]{4})|.)", re.DOTALL)


def device_json(**fields):
    """The library's JSON object of one device: compact, its \\u escapes in upper case."""
    d = dict(zip(kestrune_drv.FIELDS, ("",) * 6), **fields)
    text = json.dumps(d, ensure_ascii=False, separators=(",", ":"))
    return ESCAPE.sub(lambda m: "\\u" + m.group(1).upper() if m.group(1) else m.group(0),
                      text).encode()


class JsonForms(unittest.TestCase):
    """--pretty and --lines over texts shaped as the library writes them."""

    # Strings that look like the document's own punctuation or escapes, escaped control
    # characters, and characters outside ASCII.
    TRICKY = [
        device_json(id="usb:1-1", desc='},{"id":"x"}]}'),
        device_json(id="usb:1-2", desc="quote \" backslash \\ slash / tab \t esc \x1b del \x7f"),
        device_json(id="usb:1-3", desc="escape-like text \\u001b \\\\u001B \\n"),
        device_json(id="usb:1-4", desc="é 中 \u2028\u2029 \u202e \ufeff 😀"),
    ]

    def test_lines_are_the_library_objects(self):
        cases = [
            ("empty", []),
            ("one", self.TRICKY[:1]),
            ("tricky", self.TRICKY),
        ]
        for name, objects in cases:
            with self.subTest(name):
                raw = b'{"devices":[' + b",".join(objects) + b"]}"
                self.assertEqual(command.lines(raw), b"".join(o + b"\n" for o in objects))

    def test_pretty_is_the_document_indented(self):
        raw = b'{"devices":[' + b",".join(self.TRICKY) + b"]}"
        out = command.pretty(raw)
        self.assertEqual(json.loads(out), json.loads(raw))
        self.assertTrue(out.endswith(b"\n    }\n  ]\n}\n"), out[-40:])
        text = out.decode()
        self.assertEqual(text.splitlines()[:4], ["{", '  "devices": [', "    {",
                                                 '      "id": "usb:1-1",'])
        # Control characters stay escaped, text that only looks like an escape stays as it is,
        # and UTF-8 stays UTF-8.
        self.assertIn(r'"desc": "quote \" backslash \\ slash / tab \t esc \u001b del ' + "\x7f",
                      text)
        self.assertIn(r'"desc": "escape-like text \\u001b \\\\u001B \\n"', text)
        self.assertIn('"desc": "é 中 \u2028\u2029 \u202e \ufeff 😀"', text)
        self.assertEqual(command.pretty(b'{"devices":[]}'), b'{\n  "devices": []\n}\n')

    def test_unexpected_texts(self):
        good = self.TRICKY[0]
        for raw in (b'{"devices":{}}', b"[]", b'{"devices":[1]}', b'{"devices":[' + good + b"x]}",
                    b'{"devices":[' + good + b",]}", b'{"devices":[' + good[:-1] + b"]}",
                    b'{"devices":[\xff]}'):
            with self.subTest(raw=raw):
                with self.assertRaises(kestrune_drv.Error):
                    command.lines(raw)
        # An escaped lone surrogate reads, but cannot be written as UTF-8.
        for raw in (b"{", b'{"devices":[\xff]}', b'{"devices":[{"id":"\\ud800"}]}'):
            with self.subTest(raw=raw):
                with self.assertRaises(kestrune_drv.Error):
                    command.pretty(raw)


COMMAND = os.environ.get("KESTRUNE_DRV_COMMAND", "")
needs_command = unittest.skipUnless(
    COMMAND and os.access(COMMAND, os.X_OK), "needs KESTRUNE_DRV_COMMAND, a built kestrune-drv"
)
MACHINES = os.path.normpath(os.path.join(PACKAGE_ROOT, "..", "..", "tests", "machines"))

# USB texts that the JSON escapes or keeps as they are: control characters, bidirectional
# controls, format and zero-width characters, wide and combining characters, JSON's own
# punctuation, and a text longer than the record's field. All valid UTF-8 (entry name:
# manufacturer, product).
HOSTILE_TEXTS = {
    "1-1": ("Esc\x1b[31m", "Bel\x07 Del\x7f C1\u0085\u009b"),
    "1-2": ("\u202eevil\u202c", "bidi \u2066iso\u2069 \u200fRLM \u061cALM"),
    "1-3": ("zero\u200bwidth", "\u200djoin \ufeffbom \u00adsoft \u2060wj"),
    "1-10": ("株式会社", "wide 中文设备 ＡＢ 😀 ｶﾀｶﾅ"),
    "1-1.4": ("e\u0301\u0301", "combining a\u0308 \u20dd \u1160jamo"),
    "2-1": ('quote " back \\', "slash / \u2028\u2029 tab\t"),
    "1-1.10": ("x" * 120, "long " + "é" * 100 + "中" * 40),
}
# Bytes that are not UTF-8: one stray, a cut sequence, an overlong form, a surrogate, a code
# point above U+10FFFF.
BAD_TEXTS = {
    "3-1": b"bad \xff byte",
    "3-2": b"cut \xe4\xb8",
    "3-3": b"overlong \xc0\xaf",
    "3-4": b"surrogate \xed\xa0\x80",
    "3-5": b"above \xf4\x90\x80\x80",
}


def hostile_tree(t, bad=False):
    """PCI functions of several domains and buses, and USB devices with the texts above (and,
    with `bad`, the ones that are not UTF-8), none of them in address order."""
    t.ahci()
    t.bochs()
    t.pci("0001:00:00.0", {"vendor": "0x1af4\n", "device": "0x1041\n", "class": "0x020000\n"},
          driver="virtio-pci")
    t.pci("0000:0a:00.0", {"vendor": "0x10de\n", "device": "0x1eb8\n", "class": "0x030200\n"})
    for entry, (maker, product) in HOSTILE_TEXTS.items():
        t.usb(entry, {"idVendor": "1234", "idProduct": "5678", "manufacturer": maker,
                      "product": product, "uevent": "DRIVER=usb\n"}, driver="usb")
    if bad:
        for entry, product in BAD_TEXTS.items():
            t.usb(entry, {"idVendor": "abcd", "product": product})


def unpack_machines(into):
    """Unpacks every recorded machine's tree under `into`; returns [(name, root, query)]."""
    import tarfile

    found = []
    for name in sorted(os.listdir(MACHINES)) if os.path.isdir(MACHINES) else []:
        archive = os.path.join(MACHINES, name, "sys.tar.xz")
        if not os.path.isfile(archive):
            continue
        root = os.path.join(into, name)
        with tarfile.open(archive) as tar:
            if hasattr(tarfile, "fully_trusted_filter"):
                tar.extraction_filter = tarfile.fully_trusted_filter
            tar.extractall(root)
        with open(os.path.join(MACHINES, name, "find-query.txt"), encoding="utf-8") as f:
            found.append((name, root, f.read().strip()))
    return found


@needs_preload
@needs_command
class SameAsTheCommand(Case):
    """-m prints the library's texts as the kestrune-drv command prints them, on the hostile
    trees and on every recorded machine: list, find, csv and the JSON lines byte for byte, the
    indented JSON as the same document; the same statuses and messages (but for the program's
    name) for the library's failures and for write errors."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kestrune-py-machines-")
        cls.machines = unpack_machines(cls.scratch)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def both(self, *args, **kw):
        cmd = subprocess.run([COMMAND, *args], stderr=subprocess.PIPE,
                             **dict({"stdout": subprocess.PIPE}, **kw))
        mod = run_module(*args, **kw)
        return cmd, mod

    def assertSame(self, cmd, mod, version=False):
        """The same status and bytes; the messages (and the version line) but for the name."""

        def named(text):
            if text is None:
                return None
            return text.replace(b"kestrune_drv", b"kestrune-drv").replace(
                b"python3 -m kestrune-drv", b"kestrune-drv"
            )

        self.assertEqual(mod.returncode, cmd.returncode, mod.stderr)
        self.assertEqual(named(mod.stdout) if version else mod.stdout, cmd.stdout)
        self.assertEqual(named(mod.stderr), cmd.stderr)

    def trees(self):
        """(name, UMOCKDEV_DIR, query, status of the JSON requests, of csv) for every tree
        compared."""
        hostile, bad, empty, unmounted = (self.tree(), self.tree(), self.tree(),
                                          self.tree(mounted=False))
        hostile_tree(hostile)
        hostile_tree(bad, bad=True)
        yield "hostile", hostile.root, "usb", 0, 0
        yield "not UTF-8", bad.root, "usb", 1, 0
        yield "empty", empty.root, "x", 0, 0
        yield "no sysfs", unmounted.root, "x", 1, 1
        for name, root, query in self.machines:
            yield name, root, query, 0, 0

    def test_outputs(self):
        lines = subprocess.run([COMMAND, "--help"], capture_output=True).stdout
        has_lines = b"--lines" in lines
        for name, root, query, json_status, other_status in self.trees():
            os.environ["UMOCKDEV_DIR"] = root
            requests = [("list",), ("find", query), ("csv",)]
            if has_lines:
                requests += [("--lines", "list"), ("find", "--lines", query)]
            for args in requests:
                with self.subTest(name, args=args):
                    cmd, mod = self.both(*args)
                    self.assertSame(cmd, mod)
                    want = other_status if args[0] == "csv" else json_status
                    self.assertEqual(cmd.returncode, want, cmd.stderr)
            for args in (("--pretty", "list"), ("--pretty", "find", query)):
                with self.subTest(name, args=args):
                    cmd, mod = self.both(*args)
                    self.assertEqual((mod.returncode, mod.stderr.replace(b"kestrune_drv",
                                                                         b"kestrune-drv")),
                                     (cmd.returncode, cmd.stderr))
                    self.assertEqual(cmd.returncode, json_status, cmd.stderr)
                    if json_status == 0:
                        self.assertEqual(json.loads(mod.stdout), json.loads(cmd.stdout))
                        self.assertTrue(mod.stdout.endswith(b"}\n"), mod.stdout[-20:])

    def test_write_errors(self):
        t = self.tree()
        t.ahci()
        t.use()
        for name, sink, _ in WRITE_FAILURES:
            for args in (("list",), ("--pretty", "list"), ("--lines", "list"), ("csv",),
                         ("--version",)):
                with self.subTest(name, args=args):
                    kw, fd = failing_stdout(name, sink)
                    try:
                        cmd, mod = self.both(*args, **kw)
                    finally:
                        if fd is not None:
                            os.close(fd)
                    if name.endswith("SIGPIPE default"):
                        # The command ends by the signal, without a word, as filters do.
                        self.assertEqual((cmd.returncode, cmd.stderr), (-signal.SIGPIPE, b""))
                        self.assertEqual(mod.returncode, 3)
                        continue
                    self.assertEqual(cmd.returncode, 3)
                    self.assertSame(cmd, mod, version=True)


class Counting:
    """Stands in for the loaded library: forwards every call and notes texts returned and freed."""

    def __init__(self, real):
        self._real = real
        self.returned, self.freed = [], []

    def __getattr__(self, name):
        return getattr(self._real, name)

    def note(self, ptr):
        if ptr:
            self.returned.append(ptr)
        return ptr

    def drv_list(self):
        return self.note(self._real.drv_list())

    def drv_find(self, query):
        return self.note(self._real.drv_find(query))

    def drv_export_csv(self):
        return self.note(self._real.drv_export_csv())

    def drv_free_string(self, ptr):
        self.freed.append(ptr)
        self._real.drv_free_string(ptr)


@unittest.skipIf(os.environ.get("KESTRUNE_DRV_TEST_REAL_SYS") == "0",
                 "KESTRUNE_DRV_TEST_REAL_SYS=0: not this machine's own /sys")
class RealMachine(Case):
    """The machine's own /sys (UMOCKDEV_DIR unset: the preload, if loaded, passes through)."""

    def test_list_matches_sysfs(self):
        devices = self.listed()
        for dev in devices:
            self.assertTrue(dev["id"].startswith(("pci:", "usb:")), dev)
        bus = "/sys/bus/pci/devices"
        entries = os.listdir(bus) if os.path.isdir(bus) else []
        pci = [d["id"] for d in devices if d["id"].startswith("pci:")]
        self.assertEqual(pci, ["pci:" + e for e in entries if os.path.isdir(os.path.join(bus, e))])
        self.assertEqual(devices[: len(pci)], [d for d in devices if d["id"].startswith("pci:")])
        usb_bus = "/sys/bus/usb/devices"
        usb_entries = set(os.listdir(usb_bus)) if os.path.isdir(usb_bus) else set()
        for dev in devices[len(pci) :]:
            self.assertIn(dev["id"][4:], usb_entries)
        self.assertEqual(kestrune_drv.last_error(), "")

    def test_requests_agree(self):
        devices = self.listed()
        self.assertEqual(self.found(None), devices)
        self.assertEqual(self.found(""), devices)
        self.assertEqual(self.found("pci:"), [d for d in devices if d["id"].startswith("pci:")])
        header, rows = csv_rows(kestrune_drv.export_csv())
        self.assertEqual(header, list(kestrune_drv.FIELDS))
        self.assertEqual(rows, [list(d.values()) for d in devices])
        self.assertEqual(kestrune_drv.platform_name(), "linux")


class Loading(unittest.TestCase):
    """How the binding finds the library, each in a fresh interpreter."""

    def run_python(self, code, env):
        env = dict(env, PYTHONPATH=PACKAGE_ROOT)
        env.pop("UMOCKDEV_DIR", None)
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True
        )

    def test_bad_library_path_raises_oserror_at_first_call(self):
        env = dict(os.environ, KESTRUNE_DRV_LIBRARY="/nonexistent/libkestrune_drv.so.0")
        proc = self.run_python(
            """
            import kestrune_drv
            try:
                kestrune_drv.list_devices()
            except OSError as e:
                print(type(e).__name__, e)
            """,
            env,
        )
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(
            "OSError kestrune_drv: cannot load /nonexistent/libkestrune_drv.so.0", proc.stdout
        )

    def test_soname_found_by_the_dynamic_loader(self):
        built = os.environ.get("KESTRUNE_DRV_LIBRARY")
        if not built:
            self.skipTest("KESTRUNE_DRV_LIBRARY does not name a built library")
        env = {k: v for k, v in os.environ.items() if k != "KESTRUNE_DRV_LIBRARY"}
        env["LD_LIBRARY_PATH"] = os.path.dirname(os.path.abspath(built))
        proc = self.run_python(
            """
            import kestrune_drv, os
            print(kestrune_drv.platform_name())
            with open("/proc/self/maps") as maps:
                print(sorted({line.split()[-1] for line in maps if "libkestrune_drv" in line}))
            """,
            env,
        )
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.splitlines()[0], "linux")
        self.assertIn(os.path.realpath(built), proc.stdout)


if __name__ == "__main__":
    unittest.main()
