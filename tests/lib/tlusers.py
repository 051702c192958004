# tlusers: users and groups of a test's own, seen only inside private mount namespaces, and programs run as them
import os
import shutil
import unittest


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
        argv = list(argv)
        prefix = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid]
        prefix.append("--groups=" + ",".join(str(self.groups[g]) for g in groups) if groups else "--clear-groups")
        if caps:
            listed = ",".join("+" + c for c in caps)
            prefix += ["--inh-caps=" + listed, "--ambient-caps=" + listed]
        return prefix + ["--"] + argv
