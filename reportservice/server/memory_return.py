"""Giving a burst of uploads' memory back to the system.

Each upload's body is held in memory while it is stored (up to 16 MiB), on
the thread of its connection. glibc's malloc serves such blocks with mmap,
which returns them at free, only until the first of them is freed: from then
on it raises its mmap threshold to that size and serves the next ones from
its arenas, which keep the memory. After fifty concurrent 16 MiB uploads the
server then holds hundreds of MiB for good. A fixed threshold keeps large
blocks on mmap, so the memory goes back as each upload ends.
"""

import ctypes
import ctypes.util

M_MMAP_THRESHOLD = -3  # <malloc.h>
MMAP_THRESHOLD = 128 << 10  # glibc's own starting value


def keep_large_blocks_returnable():
    """Fixes malloc's mmap threshold; False where the C library is not glibc."""
    name = ctypes.util.find_library("c")
    library = ctypes.CDLL(name) if name else None
    mallopt = getattr(library, "mallopt", None)
    if mallopt is None:
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    return mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) == 1
