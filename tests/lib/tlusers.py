# tlusers: users and groups of a test's own, seen only inside private mount namespaces, and programs run as them
import ctypes
import os
import shutil
import stat
import sys
import unittest

MS_BIND, MS_REC = 0x1000, 0x4000


def trees():
    """The trees whose programs, libraries and scripts a test runs as other users: the build
    tree, the source tree and the fixtures, each once, the enclosing one first."""
    out = []
    for var in ("TL_SOURCE_DIR", "TL_BUILD_DIR", "TL_FIXTURES"):
        value = os.environ.get(var)
        if value and os.path.isdir(value):
            path = os.path.realpath(value)
            if path not in out:
                out.append(path)
    return sorted(out, key=len)


def closed_above(path):
    """The highest directory above path that other users may not enter (no search right for
    others: a checkout under /root or in a 0700 temporary directory), or None."""
    d = "/"
    for part in path.strip("/").split("/")[:-1]:
        d = os.path.join(d, part)
        if not os.stat(d).st_mode & stat.S_IXOTH:
            return d
    return None


def unreachable_reason():
    """Why programs of the trees cannot run as another user even where the directories above
    them are opened (see open_trees), or None."""
    for t in trees():
        if not os.stat(t).st_mode & stat.S_IXOTH:
            return "other users may not enter %s (mode %03o): the programs built there cannot run as them" % (
                t, stat.S_IMODE(os.stat(t).st_mode))
        if closed_above(t) == "/":
            return "other users may not enter / here"
    return None


def opening(argv):
    """argv run where other users reach the trees: as it is when they do, else in a private
    mount namespace of its own in which open_trees has run."""
    if not any(closed_above(t) for t in trees()):
        return list(argv)
    return ["unshare", "--mount", "--propagation", "private", "--",
            sys.executable, os.path.abspath(__file__), "--"] + list(argv)


def open_trees():
    """Inside a private mount namespace: a directory of 0755 (tmpfs) over each closed directory
    above a tree, holding the path down to the tree, and the tree itself bound back there.
    Nothing outside the namespace changes; the namespace goes with its last process."""
    libc = ctypes.CDLL(None, use_errno=True)

    def mount(source, target, fstype, flags, data):
        if libc.mount(source.encode(), target.encode(), fstype and fstype.encode(), flags,
                      data and data.encode()) != 0:
            e = ctypes.get_errno()
            raise OSError(e, "mount %s on %s: %s" % (source, target, os.strerror(e)))

    os.umask(0o022)
    # A round per depth of closed directories: one inside a tree bound back shows in the next.
    for _ in range(8):
        closed = [(t, c) for t, c in ((t, closed_above(t)) for t in trees()) if c]
        if not closed:
            return
        fds = {t: os.open(t, os.O_PATH | os.O_DIRECTORY) for t, _ in closed}
        for c in sorted({c for _, c in closed}, key=len):
            if not any(c.startswith(o + "/") for o in {c for _, c in closed}):
                mount("tarnlet-open", c, "tmpfs", 0, "mode=0755")
        for t, _ in closed:
            if not os.path.isdir(t):
                os.makedirs(t, 0o755)
                # The tree as it is, through its descriptor opened before its place was covered.
                mount("/proc/self/fd/%d" % fds[t], t, None, MS_BIND | MS_REC, None)
        for fd in fds.values():
            os.close(fd)
    raise OSError("the trees stay closed to other users: %s" % trees())


def _read_lines(path):
    try:
        with open(path) as f:
            return [l.rstrip("\n") for l in f if l.strip()]
    except OSError:
        return []


class Accounts:
    """Copies of /etc/passwd and /etc/group holding users and groups of the test's own, bound over
    the originals inside private mount namespaces only: this machine's files are never changed.

    users: (name, uid, gid); groups: (name, gid, [member names]). Entries of this machine with the
    same name or number are left out of the copies, so that each name and number means one thing."""

    def __init__(self, directory, users, groups=()):
        if shutil.which("setpriv") is None:
            raise unittest.SkipTest("needs setpriv (util-linux)")
        reason = unreachable_reason()
        if reason:
            raise unittest.SkipTest(reason)
        self.users = {name: (uid, gid) for name, uid, gid in users}
        self.groups = {name: gid for name, gid, _ in groups}
        self.passwd = os.path.join(directory, "passwd")
        self.group = os.path.join(directory, "group")
        uids = {uid for _, uid, _ in users}
        kept = [l for l in _read_lines("/etc/passwd")
                if l.split(":")[0] not in self.users and not self._field_in(l, 2, uids)]
        self._write(self.passwd, kept + ["%s:x:%d:%d::/nonexistent:/usr/sbin/nologin" % (n, u, g)
                                         for n, u, g in users])
        gids = {gid for _, gid, _ in groups}
        kept = [l for l in _read_lines("/etc/group")
                if l.split(":")[0] not in self.groups and not self._field_in(l, 2, gids)]
        self._write(self.group, kept + ["%s:x:%d:%s" % (n, g, ",".join(m)) for n, g, m in groups])

    @staticmethod
    def _field_in(line, index, numbers):
        fields = line.split(":")
        return len(fields) > index and fields[index].isdigit() and int(fields[index]) in numbers

    @staticmethod
    def _write(path, lines):
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(path, 0o644)

    def binds(self, argv):
        """argv run with the copies bound over /etc/passwd and /etc/group, in a mount namespace
        that is private already (a sandbox's)."""
        return ["sh", "-c", 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"',
                "sh", self.passwd, self.group] + list(argv)

    def wrap(self, argv):
        """argv run in a private mount namespace of its own that has the copies."""
        return ["unshare", "--mount", "--propagation", "private", "--"] + self.binds(argv)

    def as_user(self, name, argv, groups=(), caps=()):
        """argv run as one of the users (its primary group, the named supplementary groups), with
        no capability unless caps names some (e.g. "net_admin"), which it then keeps."""
        uid, gid = self.users[name]
        return as_uid(uid, gid, argv, [self.groups[g] for g in groups], caps)


def as_uid(uid, gid, argv, gids=(), caps=()):
    """argv run as the numbers uid and gid (and the supplementary groups gids), with no capability
    unless caps names some, where that user reaches the trees (opening)."""
    prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid]
    prefix.append("--groups=" + ",".join(str(g) for g in gids) if gids else "--clear-groups")
    if caps:
        listed = ",".join("+" + c for c in caps)
        prefix += ["--inh-caps=" + listed, "--ambient-caps=" + listed]
    return opening(prefix + ["--"] + list(argv))


if __name__ == "__main__":
    # tlusers.py -- ARGV: ARGV with the trees opened (see opening).
    if sys.argv[1:2] != ["--"] or len(sys.argv) < 3:
        sys.exit("usage: tlusers.py -- ARGV")
    open_trees()
    os.execvp(sys.argv[2], sys.argv[2:])
