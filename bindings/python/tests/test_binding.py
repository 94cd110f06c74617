"""Tests of the kestrune_drv Python binding.

The fixture tests build small sysfs trees in a temporary directory and need umockdev's preload
library (LD_PRELOAD=libumockdev-preload.so.0), which serves $UMOCKDEV_DIR/sys at /sys and reads
UMOCKDEV_DIR at every call; they are skipped without it. The library is the one that
KESTRUNE_DRV_LIBRARY names, else the installed one. bindings/python/test.sh sets up both.
"""

import csv
import ctypes
import io
import os
import shutil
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

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kestrune-py-")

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


def csv_rows(text):
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return rows[0], rows[1:]


class Case(unittest.TestCase):
    def setUp(self):
        os.environ.pop("UMOCKDEV_DIR", None)
        self.addCleanup(os.environ.pop, "UMOCKDEV_DIR", None)

    def tree(self):
        t = Tree()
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
        for t, want in ((a, [AHCI]), (b, [BOCHS]), (empty, []), (a, [AHCI])):
            t.use()
            self.assertEqual(self.listed(), want)
        empty.use()
        self.assertEqual(kestrune_drv.export_csv(), CSV_HEADER)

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
                self.assertEqual(
                    [d.as_dict() for d in kestrune_drv.find_devices(query)], want
                )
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
        self.assertEqual([d.as_dict() for d in devices], self.listed())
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

        for args, function in ((["table"], "drv_plat_enumerate"), (["list"], "drv_list"),
                               (["find", "x"], "drv_find"), (["csv"], "drv_export_csv")):
            with self.subTest(args=args):
                shim = LibraryShim(real, function, "readdir failed")
                err = io.StringIO()
                with mock.patch.object(kestrune_drv, "_lib", shim), mock.patch("sys.stderr", err):
                    self.assertEqual(command.main(args), 1)
                self.assertEqual(err.getvalue(), "kestrune_drv: readdir failed\n")


@needs_preload
class Command(Case):
    """python -m kestrune_drv, in a fresh interpreter under the preload."""

    def run_module(self, *args):
        env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
        return subprocess.run(
            [sys.executable, "-m", "kestrune_drv", *args], env=env, capture_output=True
        )

    def test_requests(self):
        t = self.tree()
        t.ahci()
        t.use()
        json_text = kestrune_drv._json_text()
        table = (
            "ID                CLASS                    VENDOR        DRIVER  VERSION  DESCRIPTION\n"
            "pci:0000:00:1f.2  Mass storage (0x010601)  Intel (8086)  ahci    3.0      "
            "PCI 8086:2922 [ahci]\n"
        )
        cases = [
            ((), 0, table.encode()),
            (("table",), 0, table.encode()),
            (("list",), 0, json_text + b"\n"),
            (("find", "ahci"), 0, kestrune_drv._json_text("ahci", True) + b"\n"),
            (("csv",), 0, kestrune_drv.export_csv().encode()),
            (("frobnicate",), 2, b""),
            (("find",), 2, b""),
        ]
        for args, rc, out in cases:
            with self.subTest(args=args):
                proc = self.run_module(*args)
                self.assertEqual(proc.returncode, rc, proc.stderr)
                self.assertEqual(proc.stdout, out)
                self.assertEqual(proc.stderr.startswith(b"usage:"), rc == 2, proc.stderr)

    def test_failure_and_table_of_bad_bytes(self):
        FixtureTrees.ill_formed_tree(self)
        proc = self.run_module("list")
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))
        self.assertEqual(proc.stderr, b"kestrune_drv: yyjson_mut_write failed\n")
        proc = self.run_module("table")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"usb:1-2  USB    0x1234  usb     -        Caf? Noir [usb]\n", proc.stdout)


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
