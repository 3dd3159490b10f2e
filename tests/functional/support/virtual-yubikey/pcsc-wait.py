"""Waits until the PC/SC daemon behind PCSCLITE_CSOCK_NAME shows the expected
readers: prints the reader names and their card presence as JSON.

usage: pcsc-wait.py READERS PRESENT TIMEOUT_SECONDS
  READERS  number of readers expected (0: the daemon answers "no readers")
  PRESENT  number of those readers that must hold a card, or -1 for any
Exit status 0 when reached, 1 on time-out (the last state is still printed)."""
import ctypes
import json
import sys
import time

SCARD_S_SUCCESS = 0
SCARD_E_NO_READERS_AVAILABLE = 0x8010002E
SCARD_E_TIMEOUT = 0x8010000A
SCARD_STATE_UNAWARE = 0
SCARD_STATE_PRESENT = 0x20
MAX_ATR_SIZE = 33

DWORD = ctypes.c_ulong
LONG = ctypes.c_long


class ReaderState(ctypes.Structure):
    _fields_ = [
        ("szReader", ctypes.c_char_p),
        ("pvUserData", ctypes.c_void_p),
        ("dwCurrentState", DWORD),
        ("dwEventState", DWORD),
        ("cbAtr", DWORD),
        ("rgbAtr", ctypes.c_ubyte * MAX_ATR_SIZE),
    ]


def code(rv):
    return rv & 0xFFFFFFFF


def snapshot(lib):
    """Returns (readers, present_flags) or None when the daemon is not ready."""
    ctx = LONG()
    if code(lib.SCardEstablishContext(DWORD(0), None, None, ctypes.byref(ctx))) != SCARD_S_SUCCESS:
        return None
    try:
        size = DWORD(65536)
        buf = ctypes.create_string_buffer(size.value)
        rv = code(lib.SCardListReaders(ctx, None, buf, ctypes.byref(size)))
        if rv == SCARD_E_NO_READERS_AVAILABLE:
            return [], []
        if rv != SCARD_S_SUCCESS:
            return None
        names = [n for n in buf.raw[: size.value].split(b"\0") if n]
        if not names:
            return [], []
        states = (ReaderState * len(names))()
        for i, n in enumerate(names):
            states[i].szReader = n
            states[i].dwCurrentState = SCARD_STATE_UNAWARE
        rv = code(lib.SCardGetStatusChange(ctx, DWORD(0), states, DWORD(len(names))))
        if rv not in (SCARD_S_SUCCESS, SCARD_E_TIMEOUT):
            return None
        present = [bool(states[i].dwEventState & SCARD_STATE_PRESENT) for i in range(len(names))]
        return [n.decode("utf-8", "replace") for n in names], present
    finally:
        lib.SCardReleaseContext(ctx)


def main():
    want_readers, want_present, timeout = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    lib = ctypes.CDLL("libpcsclite.so.1")
    lib.SCardEstablishContext.restype = LONG
    lib.SCardListReaders.restype = LONG
    lib.SCardGetStatusChange.restype = LONG
    lib.SCardReleaseContext.restype = LONG
    deadline = time.monotonic() + timeout
    last = None
    while True:
        snap = snapshot(lib)
        if snap is not None:
            last = snap
            names, present = snap
            if len(names) == want_readers and (want_present < 0 or sum(present) == want_present):
                print(json.dumps({"readers": [{"name": n, "present": p} for n, p in zip(names, present)]}))
                return 0
        if time.monotonic() > deadline:
            state = None if last is None else [{"name": n, "present": p} for n, p in zip(*last)]
            print(json.dumps({"timeout": True, "readers": state}))
            return 1
        time.sleep(0.02)


if __name__ == "__main__":
    sys.exit(main())
