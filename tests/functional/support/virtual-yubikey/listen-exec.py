"""Starts a program the way systemd's socket activation does: binds and
listens on a Unix socket, hands it over as file descriptor 3 with LISTEN_FDS=1
and LISTEN_PID set to this process, then execs the program in this process.
The program also gets SIGTERM when the process that started this one dies, so
a crashed test never leaves it running.

usage: listen-exec.py SOCKET_PATH PROGRAM [ARGS...]"""
import ctypes
import os
import signal
import socket
import sys

PR_SET_PDEATHSIG = 1


def main():
    path, argv = sys.argv[1], sys.argv[2:]
    if not argv:
        sys.exit("usage: listen-exec.py SOCKET_PATH PROGRAM [ARGS...]")
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:
        sys.exit("parent exited before start")
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o777)
    listener.listen(64)
    if listener.fileno() != 3:
        os.dup2(listener.fileno(), 3)
        listener.close()
    os.set_inheritable(3, True)
    os.environ["LISTEN_FDS"] = "1"
    os.environ["LISTEN_PID"] = str(os.getpid())
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    main()
