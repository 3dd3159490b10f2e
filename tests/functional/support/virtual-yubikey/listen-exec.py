"""Starts pcscd the way systemd's socket activation does, in a place of its
own: binds and listens on a Unix socket, hands it over as file descriptor 3
with LISTEN_FDS=1 and LISTEN_PID set to this process, then execs the program
in this process.

pcscd keeps its pid file in a folder fixed at build time (/run/pcscd), makes
that folder when it is missing and removes the pid file when it stops. So the
program runs in a mount namespace of its own whose /run is RUN_DIR: it never
meets the system's pcscd nor its files, and needs nothing that only root may
make. An ordinary user gets that namespace inside a user namespace that maps
only the user's own ids; the capabilities it gives end at the exec.

The program also gets SIGTERM when the process that started this one dies, so
a crashed test never leaves it running.

usage: listen-exec.py RUN_DIR SOCKET_PATH PROGRAM [ARGS...]
       listen-exec.py --check
--check tries the same namespace with a scratch folder: exit status 0 when it
can be made here, else 1 with the reason on standard output."""
import ctypes
import errno
import os
import shutil
import signal
import socket
import sys
import tempfile

PR_SET_PDEATHSIG = 1
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000

libc = ctypes.CDLL(None, use_errno=True)


def failed(call):
    return "%s: %s" % (call, os.strerror(ctypes.get_errno()))


def write_proc(name, text):
    with open("/proc/self/" + name, "w") as f:
        f.write(text)


# What usually stands behind a refused user namespace.
USERNS_HINTS = {
    errno.EPERM: " (user namespaces are not allowed here: sysctl"
    " kernel.unprivileged_userns_clone, or a container's seccomp profile)",
    errno.ENOSPC: " (no user namespace may be made here: sysctl user.max_user_namespaces)",
}


def enter_private_run(run_dir):
    """Gives this process a mount namespace whose /run is run_dir; raises
    OSError with the reason when that cannot be done here."""
    uid, gid = os.getuid(), os.getgid()
    if libc.unshare(CLONE_NEWNS) != 0:
        plain = failed("unshare(CLONE_NEWNS)")
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
            hint = USERNS_HINTS.get(ctypes.get_errno(), "")
            raise OSError("%s; %s%s" % (plain, failed("unshare(CLONE_NEWUSER|CLONE_NEWNS)"), hint))
        try:
            write_proc("setgroups", "deny")
            write_proc("uid_map", "%d %d 1" % (uid, uid))
            write_proc("gid_map", "%d %d 1" % (gid, gid))
        except OSError as e:
            raise OSError("cannot map the user's ids into a user namespace: %s" % e) from e
    # Private first: nothing mounted here may reach the system's namespace.
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise OSError(failed("making / private"))
    if libc.mount(os.fsencode(run_dir), b"/run", None, MS_BIND, None) != 0:
        raise OSError(failed("bind-mounting a folder of its own on /run"))


def check():
    scratch = tempfile.mkdtemp(prefix="vyk-check-")
    try:
        pid = os.fork()
        if pid == 0:
            try:
                enter_private_run(scratch)
                os.mkdir("/run/pcscd")  # what pcscd does first
                os._exit(0)
            except OSError as e:
                sys.stdout.write("%s\n" % (e.strerror or e))
                sys.stdout.flush()
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    if sys.argv[1:] == ["--check"]:
        return check()
    if len(sys.argv) < 4:
        sys.exit("usage: listen-exec.py RUN_DIR SOCKET_PATH PROGRAM [ARGS...] | --check")
    run_dir, path, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    parent = os.getppid()
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o777)
    listener.listen(64)
    try:
        enter_private_run(run_dir)
    except OSError as e:
        sys.exit("no place of its own for pcscd: %s" % (e.strerror or e))
    # Set after the namespaces: a change of credentials may clear it.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:
        sys.exit("parent exited before start")
    if listener.fileno() != 3:
        os.dup2(listener.fileno(), 3)
        listener.close()
    os.set_inheritable(3, True)
    os.environ["LISTEN_FDS"] = "1"
    os.environ["LISTEN_PID"] = str(os.getpid())
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    sys.exit(main())
