#!/usr/bin/env python3
"""Writes a udev hwdb.bin that holds the given properties, in the format `systemd-hwdb update`
writes and libudev's udev_hwdb_* functions read:

    hwdb_bin.py OUT 'MATCH KEY=VALUE'...

MATCH is a modalias pattern such as pci:v00008086d00001234*. The trie spells each match out one
character per node where the compiler would share prefixes; a lookup finds the same properties.
"""

import struct
import sys

HEADER = struct.Struct("<8s9Q")  # signature, tool version, file size, header size, node size,
#                                  child entry size, value entry size, root offset, nodes, strings
NODE = struct.Struct("<QB7xQ")  # prefix offset (0: none), children, values
CHILD = struct.Struct("<B7xQ")  # character, node offset
VALUE = struct.Struct("<QQ")  # key offset, value offset


def new_node():
    return {"children": {}, "values": []}


def node_bytes(node):
    return NODE.size + CHILD.size * len(node["children"]) + VALUE.size * len(node["values"])


def hwdb(entries):
    root = new_node()
    for match, key, value in entries:
        node = root
        for c in match.encode():
            node = node["children"].setdefault(c, new_node())
        # A property's key is stored with a leading space (other prefixes are for later use).
        node["values"].append((" " + key, value))

    def total(node):
        return node_bytes(node) + sum(total(c) for c in node["children"].values())

    strings_at = HEADER.size + total(root)
    strings = bytearray()
    string_offsets = {}

    def string(text):
        if text not in string_offsets:
            string_offsets[text] = strings_at + len(strings)
            strings.extend(text.encode() + b"\0")
        return string_offsets[text]

    nodes = bytearray()

    def put(node):  # children first, so that each offset is known when its parent is written
        kids = [(c, put(child)) for c, child in sorted(node["children"].items())]
        at = HEADER.size + len(nodes)
        nodes.extend(NODE.pack(0, len(kids), len(node["values"])))
        for c, off in kids:
            nodes.extend(CHILD.pack(c, off))
        for key, value in node["values"]:
            nodes.extend(VALUE.pack(string(key), string(value)))
        return at

    root_at = put(root)
    size = HEADER.size + len(nodes) + len(strings)
    head = HEADER.pack(b"KSLPHHRH", 252, size, HEADER.size, NODE.size, CHILD.size, VALUE.size,
                       root_at, len(nodes), len(strings))
    return head + bytes(nodes) + bytes(strings)


def main(argv):
    entries = []
    for arg in argv[2:]:
        match, _, prop = arg.partition(" ")
        key, _, value = prop.partition("=")
        entries.append((match, key, value))
    with open(argv[1], "wb") as f:
        f.write(hwdb(entries))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
