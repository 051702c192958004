# tlharness: shared helpers of the end-to-end tests (sandboxed fixed paths, bus daemon, agent, waiting)
import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The agent's fixed paths and the sandbox directory mounted over each.
FIXED_PATHS = (
    ("modules", "/usr/lib/tarnlet-agent"),
    ("uci", "/etc/config"),
    ("run", "/run"),          # /var/run is a link to /run
    ("tmp", "/tmp"),          # bound last: the sandbox itself lives elsewhere (temp_root)
)

SKIP = 77


def env_path(name):
    """Path of a built program or library from the environment, or None."""
    value = os.environ.get(name)
    return value if value and os.path.exists(value) else None


def fixture(name):
    return os.path.join(os.environ.get("TL_FIXTURES", ""), name)


def sanitized():
    return os.environ.get("TL_SANITIZE") == "1"


def emulator():
    """The user-mode emulator that runs the built programs (cross builds), as an argv prefix."""
    value = os.environ.get("TL_EMULATOR", "")
    return value.split() if value else []


def program(path, *args):
    """argv that runs a built program, through the emulator in a cross build."""
    return emulator() + [path] + list(args)


def emulation_reason():
    """Why a test that must run the built programs natively cannot run here, or None."""
    if emulator():
        return "runs the built programs directly, without the user-mode emulator they need here"
    return None


def _elf_machine(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    return int.from_bytes(head[18:20], "little" if head[5] == 1 else "big")


def emulated(argv):
    """argv with the emulator in front when its program is built for another machine
    (a cross build); any other argv (python, sh, ip, babeld) is returned as it is."""
    argv = list(argv)
    if argv and emulator():
        machine = _elf_machine(argv[0])
        if machine is not None and machine != _elf_machine("/proc/self/exe"):
            return emulator() + argv
    return argv


def signal_and_wait(proc, sig=signal.SIGTERM, timeout=10):
    """Sends sig and waits for the process to end; returns its status.

    Under the user-mode emulator a signal that lands while the emulator itself is busy is
    now and then lost, so there it is sent again every second; natively it is sent once."""
    proc.send_signal(sig)
    if not emulator():
        return proc.wait(timeout)
    deadline = time.monotonic() + timeout
    while True:
        try:
            return proc.wait(min(1.0, max(0.01, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            if time.monotonic() >= deadline:
                raise
            proc.send_signal(sig)


def root_reason():
    """Why a namespace test cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root for private mount and network namespaces"
    if shutil.which("unshare") is None:
        return "needs unshare (util-linux)"
    return None


def wait_for(predicate, timeout=10.0, interval=0.02):
    """Polls predicate until it returns a true value; returns that value or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def accepts(path):
    """Whether a Unix stream socket at path accepts connections."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def temp_root():
    """Where the tests make their temporary directories: the run's own temporary directory
    (TMPDIR; scripts/check points it at a directory of its run), or /var/tmp when that lies
    under a path the sandbox covers: a sandbox's paths are the same inside and outside it."""
    path = os.path.realpath(tempfile.gettempdir())
    if any(path == t or path.startswith(t + "/") for _, t in FIXED_PATHS):
        return "/var/tmp"
    return path


def marked(name):
    """The name of a network namespace with the run's mark (TL_RUN_MARK) at its end, so that the
    look for leftovers knows it as this run's; a name that ends with the mark is returned as it is."""
    mark = os.environ.get("TL_RUN_MARK")
    if not mark or name.endswith("-" + mark):
        return name
    return name + "-" + mark


def _ensure_mountpoints():
    # The fixed directories are product paths; an installed router has them.
    for _, target in FIXED_PATHS:
        os.makedirs(target, exist_ok=True)


# Paths that must stay visible inside the sandbox (the build and source trees, the
# fixtures) even when they lie under a directory that the sandbox covers, such as a
# checkout in /tmp: bound aside first, then bound back at their own place.
_MOUNT_SCRIPT = """set -e
i=0
for keep in $TL_KEEP; do
  i=$((i + 1)); mkdir -p "$TL_SB/keep/$i"; mount --bind "$keep" "$TL_SB/keep/$i"
done
""" + "".join(
    'mount --bind "$TL_SB/%s" %s\n' % (name, target) for name, target in FIXED_PATHS
) + """i=0
for keep in $TL_KEEP; do
  i=$((i + 1)); mkdir -p "$keep"; mount --bind "$TL_SB/keep/$i" "$keep"
done
exec "$@"
"""


# Shell lines that bind the kept trees back after a test covers /tmp or /run once more.
REKEEP = """i=0
for keep in $TL_KEEP; do
  i=$((i + 1)); mkdir -p "$keep"; mount --bind "$TL_SB/keep/$i" "$keep"
done
"""


def kept_entries(inside_dir):
    """Names that the sandbox itself made in a covered directory to keep trees visible."""
    base = inside_dir.rstrip("/") + "/"
    return {k[len(base):].split("/")[0] for k in _kept_paths().split() if k.startswith(base)}


def listdir(path, inside_dir):
    """os.listdir of `path`, the outside view of `inside_dir`, less the sandbox's own entries."""
    return sorted(set(os.listdir(path)) - kept_entries(inside_dir))


def _kept_paths():
    keep = []
    for var in ("TL_BUILD_DIR", "TL_SOURCE_DIR", "TL_FIXTURES"):
        value = os.environ.get(var)
        if not value or not os.path.isdir(value):
            continue
        path = os.path.realpath(value)
        covered = any(path == t or path.startswith(t + "/") for _, t in FIXED_PATHS)
        if covered and path not in keep and " " not in path:
            keep.append(path)
    return " ".join(keep)


class Sandbox:
    """Temporary directories mounted over the agent's fixed paths in a private mount namespace."""

    def __init__(self, netns=None):
        reason = root_reason()
        if reason:
            raise unittest.SkipTest(reason)
        self.base = tempfile.mkdtemp(prefix="tl-", dir=temp_root())
        os.chmod(self.base, 0o755)
        for name, _ in FIXED_PATHS:
            os.mkdir(os.path.join(self.base, name))
            os.chmod(os.path.join(self.base, name), 0o755)
        os.chmod(os.path.join(self.base, "tmp"), 0o1777)
        os.mkdir(os.path.join(self.base, "bus"))
        self.bus_socket = os.path.join(self.base, "bus", "ubus.sock")
        self.netns = marked(netns) if netns else None
        self.procs = []
        _ensure_mountpoints()
        # Whatever a test leaves running or lying here goes when the test program ends.
        atexit.register(self.cleanup)

    # Paths as seen from outside the namespace.
    def path(self, which, *rest):
        return os.path.join(self.base, which, *rest)

    @property
    def modules(self):
        return self.path("modules")

    @property
    def feed(self):
        return self.path("tmp", "tarnlet_agent_feed")

    def wrap(self, argv, netns=None):
        """argv run inside the sandbox's mount namespace (and network namespace, if any)."""
        cmd = ["env", "TL_SB=" + self.base, "TL_KEEP=" + _kept_paths(), "unshare", "--mount", "--propagation", "private",
               "--", "sh", "-c", _MOUNT_SCRIPT, "sh"] + emulated(argv)
        ns = marked(netns) if netns else self.netns
        if ns:
            cmd = ["ip", "netns", "exec", ns] + cmd
        return cmd

    def install_module(self, src, name=None):
        dst = os.path.join(self.modules, name or os.path.basename(src))
        shutil.copy(src, dst)
        return dst

    def write_uci(self, package, text):
        with open(self.path("uci", package), "w") as f:
            f.write(text)

    def configure_feed(self, path="/run/tarnlet_feed"):
        """Configures output_json; returns the path as the agent sees it."""
        self.write_uci("tarnlet", "config agent\n\toption output_json '%s'\n" % path)
        return path

    def outside(self, inside_path):
        """Where a path inside the namespace lies outside it."""
        for name, target in FIXED_PATHS:
            if inside_path == target or inside_path.startswith(target + "/"):
                return self.base + "/" + name + inside_path[len(target):]
        return inside_path

    def spawn(self, argv, inside=True, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(self.wrap(argv) if inside else emulated(argv), **kw)
        self.procs.append(p)
        return p

    def start_bus(self):
        busd = env_path("TL_HOST_BUSD")
        if busd is None:
            raise unittest.SkipTest("host-busd not built")
        argv = emulated([busd, "-s", self.bus_socket])
        if self.netns:
            argv = ["ip", "netns", "exec", self.netns] + argv
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        # The socket file appears at bind(), before the daemon listens on it.
        if not wait_for(lambda: accepts(self.bus_socket), 10):
            raise AssertionError("bus daemon did not accept connections on its socket")
        return p

    def bus_call(self, obj, method, data=None, timeout=10):
        """Calls a method through host-bus; returns (status, parsed reply or None, stderr)."""
        client = env_path("TL_HOST_BUS")
        if client is None:
            raise unittest.SkipTest("host-bus not built")
        argv = [client, "-s", self.bus_socket, "-t", str(timeout), "call", obj, method]
        if data is not None:
            argv.append(data if isinstance(data, str) else json.dumps(data))
        r = subprocess.run(emulated(argv), capture_output=True, text=True, timeout=timeout + 10)
        reply = json.loads(r.stdout) if r.stdout.strip() else None
        return r.returncode, reply, r.stderr

    def cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    p.kill()
                except ProcessLookupError:
                    pass
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    pass
        self.procs = []
        shutil.rmtree(self.base, ignore_errors=True)


class Agent:
    """tarnlet-agent run with -f inside a sandbox; its standard error is collected line by line.
    wrap, when given, turns the agent's argv (already emulated) into the argv that runs it (as
    another user, for example)."""

    def __init__(self, sandbox, args=None, use_bus_socket=True, wrap=None):
        agent = env_path("TL_TARNLET_AGENT")
        if agent is None:
            raise unittest.SkipTest("tarnlet-agent not built")
        argv = [agent, "-f"]
        if use_bus_socket:
            argv += ["-s", sandbox.bus_socket]
        argv += list(args or [])
        if wrap:
            argv = wrap(emulated(argv))
        self.lines = []
        self._cond = threading.Condition()
        self.proc = sandbox.spawn(argv, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()

    def wait_line(self, text, timeout=15.0, count=1):
        """Waits until `count` lines contain text; returns those lines or None."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [l for l in self.lines if text in l]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)

    def log(self):
        with self._cond:
            return list(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=20):
        rc = self.proc.wait(timeout) if self.proc.poll() is not None else \
            signal_and_wait(self.proc, sig, timeout)
        self._reader.join(5)
        return rc

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout)
        self._reader.join(5)
        return rc

    def open_fds(self):
        """Descriptors the agent holds (the innermost process of the wrapper chain)."""
        pid = innermost_pid(self.proc.pid)
        return sorted(os.listdir("/proc/%d/fd" % pid))

    def rss_kb(self, peak=False):
        pid = innermost_pid(self.proc.pid)
        key = "VmHWM:" if peak else "VmRSS:"
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
        return None


def innermost_pid(pid):
    """Follows a chain of exec'ing wrappers (ip netns exec, unshare, sh) to its last child."""
    while True:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = f.read().split()
        except OSError:
            return pid
        if not kids:
            return pid
        pid = int(kids[0])


# Namespaces made by this test program and not yet removed: removed when it ends, however it
# ends (a failed set-up half-way through, an exception, SIGTERM or SIGINT).
_live_netns = {}


def _remove_live_netns():
    for ns in list(_live_netns.values()):
        ns.cleanup()


atexit.register(_remove_live_netns)


def _exit_on_signal(signum, _frame):
    # Through SystemExit, so that the atexit clean-ups run.
    signal.signal(signum, signal.SIG_DFL)
    sys.exit(128 + signum)


for _sig in (signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_sig) == signal.SIG_DFL:
        signal.signal(_sig, _exit_on_signal)


def _gone(pid):
    """Whether a process has ended (a zombie has: only its parent's wait is missing)."""
    try:
        with open("/proc/%s/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


class NetNS:
    """A network namespace of the test's own, removed again on cleanup (and when the program ends).
    Its name is the one given with the run's mark appended (marked)."""

    def __init__(self, name):
        name = marked(name)
        self.name = name
        subprocess.run(["ip", "netns", "del", name], capture_output=True)
        subprocess.run(["ip", "netns", "add", name], check=True)
        _live_netns[name] = self
        self.run("ip", "link", "set", "lo", "up")

    def run(self, *argv, check=True, **kw):
        return subprocess.run(["ip", "netns", "exec", self.name] + emulated(argv), check=check, **kw)

    def popen(self, argv, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(["ip", "netns", "exec", self.name] + emulated(argv), **kw)

    def cleanup(self):
        """Ends whatever still runs inside, then removes the namespace."""
        pids = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        for pid in pids:
            wait_for(lambda: _gone(pid), 5, 0.01)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        _live_netns.pop(self.name, None)


def main():
    """Runs the unittest cases of __main__; exits 77 when every case was skipped."""
    prog = unittest.main(exit=False, verbosity=2)
    result = prog.result
    if not result.wasSuccessful():
        sys.exit(1)
    # A case of which only some sub-tests were skipped still ran.
    whole = [t for t, _ in result.skipped if getattr(t, "test_case", None) is None]
    if result.testsRun and len(whole) == result.testsRun:
        sys.exit(SKIP)
    if not result.testsRun and result.skipped:   # skipped as a whole, in setUpClass
        sys.exit(SKIP)
    sys.exit(0)
