#!/usr/bin/env python3
"""The C interface from Python's ctypes: a heap, blocks, offsets, named objects that a
second Python process finds, a persistent heap removed, a heap file, and errors with
their codes and texts.

    capi_ctypes.py LIBRARY          (LIBRARY: the path of libvornish.so)

Uses an object namespace of its own and removes what it made, also on failure."""
import ctypes
import errno
import glob
import os
import subprocess
import sys
import tempfile
import unittest

LIBRARY = None  # the path, from the command line; children get it the same way
EINVALID_NAME, EINVALID_SIZE, ENOT_FOUND, ETYPE_MISMATCH, EINVALID_OPTIONS = 1, 2, 4, 8, 9
LIFETIME_PERSISTENT = 1
NO_OFFSET = 2**64 - 1


class Options(ctypes.Structure):
    _fields_ = [("object_namespace", ctypes.c_char_p), ("access", ctypes.c_int), ("lifetime", ctypes.c_int),
                ("format", ctypes.c_int), ("verify", ctypes.c_int), ("thread_safe", ctypes.c_int),
                ("cache", ctypes.c_int), ("cache_bytes", ctypes.c_size_t), ("lock_wait_ms", ctypes.c_int64)]


def load(path):
    lib = ctypes.CDLL(path)
    heap, err, size = ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.c_size_t
    signatures = {
        "vornish_options_init": (None, [ctypes.POINTER(Options)]),
        "vornish_shared_open_or_create": (heap, [ctypes.c_char_p, size, err]),
        "vornish_shared_open_or_create_with": (heap, [ctypes.c_char_p, size, ctypes.POINTER(Options), err]),
        "vornish_shared_open": (heap, [ctypes.c_char_p, err]),
        "vornish_shared_remove": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(Options), err]),
        "vornish_shared_open_or_create_file": (heap, [ctypes.c_char_p, size, ctypes.POINTER(Options), err]),
        "vornish_shared_open_file": (heap, [ctypes.c_char_p, ctypes.POINTER(Options), err]),
        "vornish_flush": (ctypes.c_int, [heap]),
        "vornish_private_create": (heap, [size, err]),
        "vornish_created": (ctypes.c_int, [heap]),
        "vornish_close": (None, [heap]),
        "vornish_alloc": (ctypes.c_void_p, [heap, size]),
        "vornish_alloc_aligned": (ctypes.c_void_p, [heap, size, size]),
        "vornish_free": (None, [heap, ctypes.c_void_p]),
        "vornish_usable_size": (size, [heap, ctypes.c_void_p]),
        "vornish_offset_of": (ctypes.c_uint64, [heap, ctypes.c_void_p]),
        "vornish_pointer_at": (ctypes.c_void_p, [heap, ctypes.c_uint64]),
        "vornish_find_or_create": (ctypes.c_void_p, [heap, ctypes.c_char_p, size, ctypes.POINTER(ctypes.c_int)]),
        "vornish_find": (ctypes.c_void_p, [heap, ctypes.c_char_p, ctypes.POINTER(size)]),
        "vornish_destroy": (ctypes.c_int, [heap, ctypes.c_char_p]),
        "vornish_lock": (ctypes.c_int, [heap]),
        "vornish_unlock": (None, [heap]),
        "vornish_check": (ctypes.c_int, [heap]),
        "vornish_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        "vornish_last_error": (ctypes.c_int, []),
    }
    for name, (result, arguments) in signatures.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = result, arguments
    return lib


def child(heap_name):
    """Finds the parent's "counter", adds 41 to it under the lock, makes "answer"."""
    lib = load(LIBRARY)
    err = ctypes.c_int(-1)
    h = lib.vornish_shared_open(heap_name.encode(), ctypes.byref(err))
    if not h:
        print("child: open:", lib.vornish_strerror(err.value).decode(), file=sys.stderr)
        return 1
    size = ctypes.c_size_t(0)
    p = lib.vornish_find(h, b"counter", ctypes.byref(size))
    if not p or size.value != 8:
        return 1
    counter = ctypes.c_uint64.from_address(p)
    assert lib.vornish_lock(h) == 0
    counter.value += 41
    lib.vornish_unlock(h)
    answer = lib.vornish_find_or_create(h, b"answer", 16, None)
    ctypes.memmove(answer, b"from the child\0", 15)
    lib.vornish_close(h)
    return 0


class CInterface(unittest.TestCase):
    lib = None

    @classmethod
    def setUpClass(cls):
        cls.lib = load(LIBRARY)

    def error_of(self, call):
        err = ctypes.c_int(0)
        self.assertFalse(call(ctypes.byref(err)))
        return err.value

    def test_errors_have_codes_and_texts(self):
        lib = self.lib
        cases = [  # (what, call, code, text)
            ("bad name", lambda e: lib.vornish_shared_open_or_create(b"bad name", 1 << 16, e), EINVALID_NAME,
             "invalid name"),
            ("not found", lambda e: lib.vornish_shared_open(b"nobody-has-it", e), ENOT_FOUND,
             "no live process has a heap of that name"),
            ("zero bytes", lambda e: lib.vornish_private_create(0, e), EINVALID_SIZE, "invalid size"),
        ]
        for what, call, code, text in cases:
            with self.subTest(what):
                self.assertEqual(self.error_of(call), code)
                self.assertEqual(lib.vornish_last_error(), code)
                self.assertEqual(lib.vornish_strerror(code).decode(), text)
        self.assertEqual(lib.vornish_strerror(-errno.EACCES).decode(), os.strerror(errno.EACCES))
        self.assertEqual(lib.vornish_strerror(0).decode(), "success")

    def test_options_pass_through(self):
        lib = self.lib
        o = Options()
        lib.vornish_options_init(ctypes.byref(o))
        self.assertEqual((o.format, o.cache, o.lock_wait_ms, o.thread_safe), (-1, -1, -1, 1))
        o.access = 5
        code = self.error_of(lambda e: lib.vornish_shared_open_or_create_with(b"opts", 1 << 16, ctypes.byref(o), e))
        self.assertEqual(code, EINVALID_OPTIONS)

    def test_blocks_and_offsets(self):
        lib = self.lib
        err = ctypes.c_int(-1)
        h = lib.vornish_private_create(1 << 20, ctypes.byref(err))
        self.assertTrue(h)
        self.assertEqual(err.value, 0)
        try:
            p = lib.vornish_alloc(h, 1000)
            self.assertTrue(p)
            self.assertGreaterEqual(lib.vornish_usable_size(h, p), 1000)
            ctypes.memset(p, 0x5A, 1000)
            at = lib.vornish_offset_of(h, p)
            self.assertNotIn(at, (0, NO_OFFSET))
            self.assertEqual(lib.vornish_pointer_at(h, at), p)
            self.assertEqual(lib.vornish_offset_of(h, ctypes.addressof(ctypes.c_int(0))), NO_OFFSET)
            q = lib.vornish_alloc_aligned(h, 64, 4096)
            self.assertEqual(q % 4096, 0)
            lib.vornish_free(h, q)
            lib.vornish_free(h, p)
            self.assertEqual(lib.vornish_check(h), 0)
        finally:
            lib.vornish_close(h)

    def test_named_objects_between_two_processes(self):
        lib = self.lib
        name = "py-%d" % os.getpid()
        err = ctypes.c_int(-1)
        h = lib.vornish_shared_open_or_create(name.encode(), 1 << 20, ctypes.byref(err))
        self.assertTrue(h, lib.vornish_strerror(err.value))
        try:
            self.assertEqual(lib.vornish_created(h), 1)
            created = ctypes.c_int(0)
            p = lib.vornish_find_or_create(h, b"counter", 8, ctypes.byref(created))
            self.assertTrue(p)
            self.assertEqual(created.value, 1)
            counter = ctypes.c_uint64.from_address(p)
            self.assertEqual(counter.value, 0, "made of zeroed bytes")
            counter.value = 1
            done = subprocess.run([sys.executable, __file__, LIBRARY, "child", name], timeout=120)
            self.assertEqual(done.returncode, 0)
            self.assertEqual(counter.value, 42)
            answer = lib.vornish_find(h, b"answer", None)
            self.assertEqual(ctypes.string_at(answer).decode(), "from the child")
            self.assertEqual(lib.vornish_destroy(h, b"answer"), 0)
            self.assertEqual(lib.vornish_destroy(h, b"answer"), ENOT_FOUND)
            self.assertFalse(lib.vornish_find(h, b"answer", None))
            self.assertEqual(lib.vornish_last_error(), 0)
            self.assertEqual(lib.vornish_check(h), 0)
        finally:
            lib.vornish_close(h)

    def test_persistent_heap_until_removed(self):
        lib = self.lib
        o = Options()
        lib.vornish_options_init(ctypes.byref(o))
        o.lifetime = LIFETIME_PERSISTENT
        err = ctypes.c_int(-1)
        h = lib.vornish_shared_open_or_create_with(b"kept", 1 << 16, ctypes.byref(o), ctypes.byref(err))
        self.assertTrue(h, lib.vornish_strerror(err.value))
        ctypes.c_uint64.from_address(lib.vornish_find_or_create(h, b"word", 8, None)).value = 99
        lib.vornish_close(h)
        h = lib.vornish_shared_open(b"kept", ctypes.byref(err))
        self.assertTrue(h, "a persistent heap outlives its users")
        self.assertEqual(ctypes.c_uint64.from_address(lib.vornish_find(h, b"word", None)).value, 99)
        lib.vornish_close(h)
        self.assertEqual(lib.vornish_shared_remove(b"kept", ctypes.byref(o), ctypes.byref(err)), 1)
        self.assertEqual(lib.vornish_shared_remove(b"kept", None, ctypes.byref(err)), 0)
        self.assertEqual(err.value, 0)
        self.assertEqual(self.error_of(lambda e: lib.vornish_shared_open(b"kept", e)), ENOT_FOUND)

    def test_heap_file_across_openings(self):
        lib = self.lib
        with tempfile.TemporaryDirectory(prefix="vornish-capi-py-") as directory:
            path = os.path.join(directory, "py.heap").encode()
            self.assertEqual(self.error_of(lambda e: lib.vornish_shared_open_file(path, None, e)), ENOT_FOUND)
            err = ctypes.c_int(-1)
            h = lib.vornish_shared_open_or_create_file(path, 1 << 20, None, ctypes.byref(err))
            self.assertTrue(h, lib.vornish_strerror(err.value))
            ctypes.memmove(lib.vornish_find_or_create(h, b"text", 16, None), b"in a file\0", 10)
            self.assertEqual(lib.vornish_flush(h), 0)
            lib.vornish_close(h)
            h = lib.vornish_shared_open_file(path, None, ctypes.byref(err))
            self.assertTrue(h, lib.vornish_strerror(err.value))
            try:
                self.assertEqual(lib.vornish_created(h), 0)
                self.assertEqual(ctypes.string_at(lib.vornish_find(h, b"text", None)).decode(), "in a file")
                self.assertEqual(lib.vornish_check(h), 0)
            finally:
                lib.vornish_close(h)


def main():
    global LIBRARY
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    LIBRARY = sys.argv[1]
    if sys.argv[2:3] == ["child"]:
        return child(sys.argv[3])
    namespace = "capi-py-%d" % os.getpid()
    os.environ["VORNISH_NAMESPACE"] = namespace
    try:
        program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
        return 0 if program.result.wasSuccessful() else 1
    finally:
        for leftover in glob.glob("/dev/shm/vornish.%d.%s.*" % (os.geteuid(), namespace)):
            os.unlink(leftover)


if __name__ == "__main__":
    sys.exit(main())
