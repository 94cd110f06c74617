"""The recorded machines of tests/machines for the Python tests, as scripts/lib.sh's
kd_unpack_machines gives them to the shell tests."""

import contextlib
import os
import subprocess
import tempfile
from typing import Iterator, List, Tuple


def names(machines: str) -> List[str]:
    """The machines of MACHINES that have a recorded tree, by name."""
    return sorted(n for n in os.listdir(machines)
                  if os.path.isfile(os.path.join(machines, n, "sys.tar.xz")))


@contextlib.contextmanager
def unpacked(machines: str, name: str) -> Iterator[str]:
    """A scratch folder holding the machine's tree as sys/, removed afterwards."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}
    with tempfile.TemporaryDirectory(prefix=f"kd-{name}-") as root:
        subprocess.run(["tar", "-xJf", os.path.join(machines, name, "sys.tar.xz"), "-C", root],
                       check=True, env=env)
        yield root


def each(machines: str) -> Iterator[Tuple[str, str]]:
    """(name, root) for every machine, each unpacked while the caller works on it."""
    for name in names(machines):
        with unpacked(machines, name) as root:
            yield name, root
