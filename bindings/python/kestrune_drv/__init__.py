"""Inventory of the machine's PCI and USB devices and their kernel drivers, read from sysfs.

A thin ctypes binding to libkestrune_drv (no compiled code of its own)::

    import kestrune_drv
    for dev in kestrune_drv.find_devices("nvidia"):
        print(dev.id, dev.desc, dev.driver, dev.driver_version)

list_devices() and find_devices() return Device records, read through drv_plat_enumerate():
the six members of the library's JSON ("id", "desc", "vendor", "driver_version",
"driver_date", "class", the last spelled class_) and the bound kernel driver's name, all str.
Device.as_dict() gives the six members under the JSON's names and in its order, then "driver".
list_dicts() and find_dicts() return the library's JSON (drv_list(), drv_find()) as dicts with
the six members, in that order; export_csv() returns its CSV text.

Finding the library: the environment variable KESTRUNE_DRV_LIBRARY, when set and not empty, is
the path of the shared library to load (this setting belongs to the binding; the library itself
reads no environment). Otherwise the binding loads libkestrune_drv.so.0 through the dynamic
loader's usual search (LD_LIBRARY_PATH, the ld.so cache, the system directories), and failing
that whatever ctypes.util.find_library("kestrune_drv") names. The library is loaded at the first
call, not at import; a library that cannot be loaded raises OSError.

Errors: a request that the library fails raises kestrune_drv.Error, a RuntimeError whose text is
the library's message (drv_last_error()), such as "yyjson_mut_write failed" when a field to be
written as JSON is not valid UTF-8.

Calls through this module are serialised by one lock, so the message read after a failed
request is that request's own even when several threads use the binding.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar, Union

__all__ = [
    "Device",
    "Error",
    "FIELDS",
    "RECORD_FIELDS",
    "export_csv",
    "find_devices",
    "find_dicts",
    "last_error",
    "list_devices",
    "list_dicts",
    "platform_name",
]
__version__ = "0.1.0"

#: The members of every device dict of the JSON, in their order.
FIELDS = ("id", "desc", "vendor", "driver_version", "driver_date", "class")
#: The keys of Device.as_dict(): the JSON's members, then the bound driver's name.
RECORD_FIELDS = FIELDS + ("driver",)


@dataclass(frozen=True)
class Device:
    """One device as drv_plat_enumerate() records it.

    The first six members are the fields of the library's JSON and CSV (``class_`` is its
    "class"); ``driver`` is the name of the bound kernel driver, or empty. Bytes that are not
    UTF-8 are decoded with errors="surrogateescape".
    """

    id: str
    desc: str
    vendor: str
    driver_version: str
    driver_date: str
    class_: str
    driver: str

    def as_dict(self) -> Dict[str, str]:
        """The record as a dict: the six members of the JSON form, under its names and in its
        order (FIELDS), then "driver"."""
        return {key: getattr(self, name) for key, name in zip(RECORD_FIELDS, _STRUCT_FIELDS)}


class _DrvDevice(ctypes.Structure):
    """struct drv_device of kestrune_drv.h."""

    _fields_ = [
        ("id", ctypes.c_char * 128),
        ("desc", ctypes.c_char * 256),
        ("vendor", ctypes.c_char * 256),
        ("driver_version", ctypes.c_char * 64),
        ("driver_date", ctypes.c_char * 64),
        ("class_", ctypes.c_char * 256),
        ("driver", ctypes.c_char * 256),
    ]


class _DrvInventory(ctypes.Structure):
    """struct drv_inventory of kestrune_drv.h."""

    _fields_ = [
        ("items", ctypes.POINTER(_DrvDevice)),
        ("count", ctypes.c_size_t),
        ("capacity", ctypes.c_size_t),
    ]


_STRUCT_FIELDS = tuple(name for name, _ in _DrvDevice._fields_)

LIBRARY_ENV = "KESTRUNE_DRV_LIBRARY"
SONAME = "libkestrune_drv.so.0"

_T = TypeVar("_T")


class Error(RuntimeError):
    """A request failed in the library.

    ``str(err)`` and ``err.message`` are the library's message (drv_last_error() right after
    the failed call); ``err.function`` names the C function that failed, such as "drv_list".
    """

    def __init__(self, message: str, function: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.function = function


_lock = threading.RLock()
_lib: Optional[ctypes.CDLL] = None


def _open() -> ctypes.CDLL:
    path = os.environ.get(LIBRARY_ENV)
    if path:
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            raise OSError(f"kestrune_drv: cannot load {path} (from {LIBRARY_ENV}): {e}") from e
    try:
        return ctypes.CDLL(SONAME)
    except OSError as first:
        found = ctypes.util.find_library("kestrune_drv")
        if found and found != SONAME:
            try:
                return ctypes.CDLL(found)
            except OSError:
                pass
        raise OSError(
            f"kestrune_drv: cannot load {SONAME}: {first}; install the library or set "
            f"{LIBRARY_ENV} to its path"
        ) from first


def _load() -> ctypes.CDLL:
    global _lib
    with _lock:
        if _lib is None:
            lib = _open()
            # Returned texts are taken as plain addresses: c_char_p would copy the text and
            # lose the pointer that drv_free_string needs.
            for name in ("drv_list", "drv_export_csv"):
                fn = getattr(lib, name)
                fn.argtypes = []
                fn.restype = ctypes.c_void_p
            lib.drv_find.argtypes = [ctypes.c_char_p]
            lib.drv_find.restype = ctypes.c_void_p
            lib.drv_free_string.argtypes = [ctypes.c_void_p]
            lib.drv_free_string.restype = None
            # These two are static texts that the library keeps: copying them is right.
            for name in ("drv_last_error", "drv_plat_name"):
                fn = getattr(lib, name)
                fn.argtypes = []
                fn.restype = ctypes.c_char_p
            inventory = ctypes.POINTER(_DrvInventory)
            for name in ("drv_inventory_init", "drv_inventory_free"):
                fn = getattr(lib, name)
                fn.argtypes = [inventory]
                fn.restype = None
            lib.drv_inventory_push.argtypes = [inventory, ctypes.POINTER(_DrvDevice)]
            lib.drv_inventory_push.restype = ctypes.c_int
            lib.drv_plat_enumerate.argtypes = [inventory]
            lib.drv_plat_enumerate.restype = ctypes.c_int
            lib.drv_clear_error.argtypes = []
            lib.drv_clear_error.restype = None
            _lib = lib
        return _lib


def _message(lib: ctypes.CDLL) -> str:
    return (lib.drv_last_error() or b"").decode("utf-8", "replace")


def _request(name: str, args: Tuple[Any, ...], convert: Callable[[bytes], _T]) -> _T:
    """Calls the request `name`, converts its text and releases it, whatever happens."""
    lib = _load()
    with _lock:
        ptr = getattr(lib, name)(*args)
        if not ptr:
            msg = _message(lib)
            raise Error(msg or f"{name} failed", name)
        try:
            return convert(ctypes.string_at(ptr))
        finally:
            lib.drv_free_string(ptr)


def _devices(raw: bytes) -> List[Dict[str, str]]:
    try:
        doc = json.loads(raw.decode("utf-8"))
        devices = doc["devices"]
        if not isinstance(devices, list) or not all(isinstance(d, dict) for d in devices):
            raise TypeError("'devices' is not a list of objects")
    except (ValueError, KeyError, TypeError) as e:
        raise Error(f"unexpected JSON from the library: {e}") from e
    return devices


def _query(query: Union[str, bytes, None]) -> Optional[bytes]:
    if query is None:
        return None
    if isinstance(query, str):
        # surrogateescape: a str taken from export_csv() gives back the bytes it came from.
        query = query.encode("utf-8", "surrogateescape")
    elif not isinstance(query, bytes):
        raise TypeError(f"query must be str, bytes or None, not {type(query).__name__}")
    if b"\0" in query:
        raise ValueError("query contains a NUL character")
    return query


def _record(dev: _DrvDevice) -> Device:
    return Device(
        *(getattr(dev, name).decode("utf-8", "surrogateescape") for name in _STRUCT_FIELDS)
    )


def _enumerate() -> List[Device]:
    """Every record of drv_plat_enumerate(); the inventory is freed whatever happens."""
    lib = _load()
    with _lock:
        inv = _DrvInventory()
        lib.drv_inventory_init(ctypes.byref(inv))
        try:
            # Success leaves the message as it was, so it is emptied first.
            lib.drv_clear_error()
            if lib.drv_plat_enumerate(ctypes.byref(inv)) != 0:
                raise Error(_message(lib) or "drv_plat_enumerate failed", "drv_plat_enumerate")
            return [_record(inv.items[i]) for i in range(inv.count)]
        finally:
            lib.drv_inventory_free(ctypes.byref(inv))


def _matches(dev: Device, query: bytes) -> bool:
    # bytes.lower() changes the ASCII letters only, as drv_find() compares them.
    return any(
        query in getattr(dev, name).encode("utf-8", "surrogateescape").lower()
        for name in _STRUCT_FIELDS
    )


def list_devices() -> List[Device]:
    """Every device: the PCI devices first, then the USB devices, each bus in directory order."""
    return _enumerate()


def find_devices(query: Union[str, bytes, None]) -> List[Device]:
    """The devices in one of whose fields (the bound driver's name included) `query` occurs.

    The match is drv_find()'s: ASCII letters match regardless of case; every other byte matches
    only itself. A str is encoded as UTF-8 (with surrogateescape), bytes are taken as they are;
    None or an empty query gives every device.
    """
    q = _query(query)
    devices = _enumerate()
    if not q:
        return devices
    q = q.lower()
    return [dev for dev in devices if _matches(dev, q)]


def list_dicts() -> List[Dict[str, str]]:
    """Every device as the library's JSON has it (drv_list()): dicts with the six members."""
    return _request("drv_list", (), _devices)


def find_dicts(query: Union[str, bytes, None]) -> List[Dict[str, str]]:
    """The devices that drv_find() selects for `query`, as dicts with the six members."""
    return _request("drv_find", (_query(query),), _devices)


def _json_text(query: Union[str, bytes, None] = None, find: bool = False) -> bytes:
    """The library's JSON text itself, for printing."""
    if find:
        return _request("drv_find", (_query(query),), bytes)
    return _request("drv_list", (), bytes)


def export_csv() -> str:
    """Every device as CSV text: a header line, then one line per device, each ending in "\\n".

    The bytes are the ones sysfs holds and need not be UTF-8. They are decoded as UTF-8 with
    errors="surrogateescape", so nothing is lost: ``text.encode("utf-8", "surrogateescape")``
    gives the library's exact bytes back. Read the text with ``csv.reader`` over
    ``io.StringIO(text, newline="")``, since a quoted field may hold a line break.
    """
    return _request("drv_export_csv", (), lambda raw: raw.decode("utf-8", "surrogateescape"))


def last_error() -> str:
    """The library's last error message; empty after a successful request."""
    lib = _load()
    with _lock:
        return _message(lib)


def platform_name() -> str:
    """The name of the library's back-end: "linux"."""
    name: bytes = _load().drv_plat_name()
    return name.decode("ascii")
