"""Sends APDUs through the PC/SC daemon behind PCSCLITE_CSOCK_NAME, for tests
that need to see exactly what a PC/SC client gets.

usage: pcsc-apdu.py READER_SUBSTRING STEP...
  STEP is a command APDU in hex, or "reset" (disconnect with SCARD_RESET_CARD
  and connect again), or "leave" (disconnect with SCARD_LEAVE_CARD and connect).
Prints one JSON object: {"protocol": n, "results": [...]}, each result the
answer in hex or {"error": "0x8010xxxx"}; a failed connect is {"error": ...}
at the top level."""
import ctypes
import json
import sys

DWORD = ctypes.c_ulong
LONG = ctypes.c_long
SCARD_SHARE_SHARED = 2
SCARD_PROTOCOL_T0 = 1
SCARD_PROTOCOL_T1 = 2
SCARD_LEAVE_CARD = 0
SCARD_RESET_CARD = 1


class IoRequest(ctypes.Structure):
    _fields_ = [("dwProtocol", DWORD), ("cbPciLength", DWORD)]


def hexcode(rv):
    return "0x%08X" % (rv & 0xFFFFFFFF)


def main():
    want, steps = sys.argv[1], sys.argv[2:]
    lib = ctypes.CDLL("libpcsclite.so.1")
    for name in ("SCardEstablishContext", "SCardListReaders", "SCardConnect", "SCardTransmit", "SCardDisconnect", "SCardReleaseContext"):
        getattr(lib, name).restype = LONG
    ctx = LONG()
    rv = lib.SCardEstablishContext(DWORD(0), None, None, ctypes.byref(ctx))
    if rv:
        print(json.dumps({"error": hexcode(rv)}))
        return 1
    size = DWORD(65536)
    buf = ctypes.create_string_buffer(size.value)
    rv = lib.SCardListReaders(ctx, None, buf, ctypes.byref(size))
    names = [n for n in buf.raw[: size.value].split(b"\0") if n] if rv == 0 else []
    matches = [n for n in names if want.encode() in n]
    if not matches:
        print(json.dumps({"error": "no reader matches", "readers": [n.decode() for n in names]}))
        return 1
    reader = matches[0]
    card = LONG()
    proto = DWORD()

    def connect():
        return lib.SCardConnect(ctx, reader, DWORD(SCARD_SHARE_SHARED), DWORD(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), ctypes.byref(card), ctypes.byref(proto))

    rv = connect()
    if rv:
        print(json.dumps({"error": hexcode(rv)}))
        return 1
    results = []
    for step in steps:
        if step in ("reset", "leave"):
            lib.SCardDisconnect(card, DWORD(SCARD_RESET_CARD if step == "reset" else SCARD_LEAVE_CARD))
            rv = connect()
            results.append({"error": hexcode(rv)} if rv else step)
            continue
        pci = IoRequest.in_dll(lib, "g_rgSCardT1Pci" if proto.value == SCARD_PROTOCOL_T1 else "g_rgSCardT0Pci")
        command = bytes.fromhex(step)
        answer = (ctypes.c_ubyte * 264)()
        length = DWORD(264)
        rv = lib.SCardTransmit(card, ctypes.byref(pci), command, DWORD(len(command)), None, answer, ctypes.byref(length))
        results.append({"error": hexcode(rv)} if rv else bytes(answer[: length.value]).hex())
    lib.SCardDisconnect(card, DWORD(SCARD_RESET_CARD))
    lib.SCardReleaseContext(ctx)
    print(json.dumps({"protocol": proto.value, "results": results}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
