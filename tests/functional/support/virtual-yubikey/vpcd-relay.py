"""Carries one virtual card's bytes between vpcd (TCP) and the card process
(this process's stdin/stdout). It exists for one socket option: vpcd writes
each message in two parts, and without TCP_QUICKACK re-armed before every
receive each message waits for a delayed ACK (about 40 ms). Node cannot set
that option. Exits when either side closes; status lines go to stderr."""
import os
import select
import socket
import sys

TCP_QUICKACK = getattr(socket, "TCP_QUICKACK", 12)


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    while True:
        try:
            conn = socket.create_connection((host, port))
            break
        except OSError:
            ready, _, _ = select.select([0], [], [], 0.05)
            if ready and not os.read(0, 65536):
                return
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sys.stderr.write("connected\n")
    sys.stderr.flush()
    while True:
        conn.setsockopt(socket.IPPROTO_TCP, TCP_QUICKACK, 1)
        ready, _, _ = select.select([conn, 0], [], [])
        if conn in ready:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                return
            view = memoryview(data)
            while view:
                view = view[os.write(1, view):]
        if 0 in ready:
            data = os.read(0, 65536)
            if not data:
                conn.close()
                return
            conn.sendall(data)


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        pass
