# guest: boots a small virtual machine with Debian's kernel (simulated radios, WireGuard, ...) and runs a script in it
import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile

KERNEL_META = "linux-image-amd64"
BUSYBOX = "/bin/busybox"
QEMU = "qemu-system-x86_64"


class Unavailable(Exception):
    """The guest cannot be had on this machine; the message says why."""


def _run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def kernel_package():
    """Name and version of the kernel image package that the meta package points at."""
    r = _run(["apt-cache", "show", "--no-all-versions", KERNEL_META])
    if r.returncode != 0:
        raise Unavailable("apt-cache knows no %s (run apt-get update)" % KERNEL_META)
    m = re.search(r"^Depends:.*?\b(linux-image-[0-9][^ ,]*-amd64)\b", r.stdout, re.M)
    if not m:
        raise Unavailable("%s depends on no kernel image package" % KERNEL_META)
    name = m.group(1)
    r = _run(["apt-cache", "show", "--no-all-versions", name])
    v = re.search(r"^Version: (\S+)", r.stdout, re.M)
    if r.returncode != 0 or not v:
        raise Unavailable("apt-cache knows no %s" % name)
    return name, v.group(1)


def _elf_section(path, wanted):
    """Contents of one section of a little-endian 64-bit ELF file, or None."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return None
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def header(i):
        # name, type, flags, addr, offset, size
        return struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)

    strtab = header(shstrndx)
    names = data[strtab[4]:strtab[4] + strtab[5]]
    for i in range(shnum):
        h = header(i)
        end = names.index(b"\0", h[0])
        if names[h[0]:end] == wanted:
            return data[h[4]:h[4] + h[5]]
    return None


def module_depends(path):
    info = _elf_section(path, b".modinfo") or b""
    for entry in info.split(b"\0"):
        if entry.startswith(b"depends="):
            return [d for d in entry[8:].decode().split(",") if d]
    return []


def _module_index(root):
    index = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            if name.endswith(".ko"):
                index[name[:-3].replace("-", "_")] = os.path.join(dirpath, name)
    return index


def _module_order(index, wanted):
    """The modules and everything they need, each after what it needs."""
    order = []

    def visit(name, stack):
        if name in order:
            return
        if name not in index:
            raise Unavailable("kernel package lacks module %s" % name)
        if name in stack:
            raise Unavailable("module dependency loop at %s" % name)
        for dep in module_depends(index[name]):
            visit(dep.replace("-", "_"), stack + [name])
        order.append(name)

    for name in wanted:
        visit(name, [])
    return order


def _fetch_modules(cache, name, version, wanted, kdir):
    """Copies the wanted modules and all they need from the kernel package into kdir/modules;
    returns their order (each after what it needs)."""
    work = tempfile.mkdtemp(prefix="kernel-", dir=cache)
    try:
        r = _run(["apt-get", "-o", "APT::Sandbox::User=root", "download", "%s=%s" % (name, version)], cwd=work, timeout=600)
        debs = [f for f in os.listdir(work) if f.endswith(".deb")]
        if r.returncode != 0 or not debs:
            raise Unavailable("apt-get download %s failed: %s" % (name, r.stderr.strip()[-300:]))
        tree = os.path.join(work, "tree")
        r = _run(["dpkg-deb", "-x", os.path.join(work, debs[0]), tree], timeout=600)
        if r.returncode != 0:
            raise Unavailable("dpkg-deb -x failed: %s" % r.stderr.strip()[-300:])
        index = _module_index(os.path.join(tree, "lib", "modules"))
        order = _module_order(index, wanted)
        os.makedirs(os.path.join(kdir, "modules"), exist_ok=True)
        if not os.path.exists(os.path.join(kdir, "vmlinuz")):
            boot = [f for f in os.listdir(os.path.join(tree, "boot")) if f.startswith("vmlinuz-")]
            if not boot:
                raise Unavailable("%s holds no vmlinuz" % name)
            shutil.copy(os.path.join(tree, "boot", boot[0]), os.path.join(kdir, "vmlinuz"))
        for mod in order:
            shutil.copy(index[mod], os.path.join(kdir, "modules", mod + ".ko"))
        return order
    finally:
        shutil.rmtree(work, ignore_errors=True)


def prepare_kernel(cache, wanted=("mac80211_hwsim",)):
    """Kernel image and the wanted modules (with what they need), fetched once into cache.
    Returns (vmlinuz, [modules in load order])."""
    name, version = kernel_package()
    kdir = os.path.join(cache, "%s_%s" % (name, version))
    # One list per set of wanted modules; the modules themselves are shared by the sets.
    tag = hashlib.sha1(" ".join(sorted(wanted)).encode()).hexdigest()[:12]
    stamp = os.path.join(kdir, "modules-%s.list" % tag)
    if not os.path.exists(stamp):
        order = _fetch_modules(cache, name, version, wanted, kdir)
        with open(stamp + ".new", "w") as f:
            f.write("\n".join(order) + "\n")
        os.replace(stamp + ".new", stamp)
    with open(stamp) as f:
        order = f.read().split()
    return os.path.join(kdir, "vmlinuz"), [os.path.join(kdir, "modules", m + ".ko") for m in order]


def interpreter(binary):
    """The loader that a program names (PT_INTERP), or None."""
    r = _run(["readelf", "-l", binary])
    m = re.search(r"\[Requesting program interpreter: ([^\]]+)\]", r.stdout)
    return m.group(1) if m else None


def loader_search_path(loader):
    """The directories a glibc loader searches by itself, from its --help; None for musl's
    loader, which finds a program's libraries by the program's run path."""
    if loader is None or os.path.basename(loader).startswith("ld-musl-"):
        return None
    r = _run([loader, "--help"])
    return {m.group(1).rstrip("/") for m in re.finditer(r"^\s+(/\S+) \(system search path\)$", r.stdout, re.M)}


def shared_libraries(binary):
    """Paths of the shared libraries (loader included) that a program needs.

    glibc's ldd knows only glibc's loader; musl's loader lists a program's libraries itself
    (--list, what musl's ldd runs), in the same "name => path (address)" lines."""
    loader = interpreter(binary)
    if loader and os.path.basename(loader).startswith("ld-musl-"):
        r = _run([loader, "--list", binary])
    else:
        r = _run(["ldd", binary])
    if r.returncode != 0:
        return []
    libs = []
    for line in r.stdout.splitlines():
        m = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if m:
            libs.append(m.group(1))
    return libs


class Cpio:
    """A newc archive, the format of an initramfs."""

    def __init__(self):
        self.parts = []
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b""):
        name_b = name.encode() + b"\0"
        hdr = "070701" + "".join("%08x" % v for v in (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_b), 0))
        self.ino += 1
        blob = hdr.encode() + name_b
        blob += b"\0" * (-len(blob) % 4)
        blob += data + b"\0" * (-len(data) % 4)
        self.parts.append(blob)

    def mkdir(self, path):
        path = path.strip("/")
        if not path or path in self.dirs:
            return
        self.mkdir(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, 0o040755)

    def file(self, path, data, mode=0o755):
        path = path.strip("/")
        self.mkdir(os.path.dirname(path))
        self._entry(path, 0o100000 | mode, data)

    def symlink(self, path, target):
        path = path.strip("/")
        self.mkdir(os.path.dirname(path))
        self._entry(path, 0o120777, target.encode())

    def copy(self, src, dst=None, mode=0o755):
        with open(src, "rb") as f:
            self.file(dst or src, f.read(), mode)

    def write(self, path):
        self._entry("TRAILER!!!", 0)
        with open(path, "wb") as f:
            for p in self.parts:
                f.write(p)


def unavailable_reason(programs=()):
    """Why no guest that runs these programs can be booted here, or None."""
    if shutil.which(QEMU) is None:
        return "%s is not installed (package qemu-system-x86)" % QEMU
    if not os.path.exists(BUSYBOX) or shared_libraries(BUSYBOX):
        return "%s is not a static busybox (package busybox-static)" % BUSYBOX
    for prog in programs:
        if not os.path.exists(prog):
            return "%s is not installed" % prog
    if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
        return "apt-get and dpkg-deb are needed to fetch the kernel package"
    return None


def build_initramfs(path, modules, programs, files, script, renames=None, radios=2):
    """An initramfs with busybox, the modules (loaded in order), programs and their libraries.

    renames maps a program to the path it gets in the guest; radios is the number of
    simulated radios; script runs as root once the modules are in, and its output is
    what boot() returns."""
    renames = renames or {}
    cpio = Cpio()
    for d in ("bin", "sbin", "proc", "sys", "dev", "tmp", "run", "var/run", "etc", "lib/modules"):
        cpio.mkdir(d)
    cpio.copy(BUSYBOX, "/bin/busybox")
    cpio.symlink("/bin/sh", "busybox")
    libs = []
    libdirs = []
    for prog in programs:
        cpio.copy(prog, renames.get(prog))
        # The library path holds only what a program's loader would not search anyway: every
        # program of the guest reads it, and musl's loader reads it before a program's run path,
        # so glibc's libraries there would stand in for musl's builds of the same names.
        searched = loader_search_path(interpreter(prog))
        for lib in shared_libraries(prog):
            if lib not in libs:
                libs.append(lib)
            d = os.path.dirname(lib)
            if searched is not None and d not in searched and d not in libdirs:
                libdirs.append(d)
    for lib in libs:
        cpio.copy(os.path.realpath(lib), lib)
    for mod in modules:
        cpio.copy(mod, "/lib/modules/" + os.path.basename(mod), 0o644)
    for name, text in files.items():
        cpio.file(name, text.encode(), 0o644)
    mod_lines = "".join("insmod /lib/modules/%s%s || echo 'insmod %s failed' >&2\n" % (
        os.path.basename(m), " radios=%d" % radios if os.path.basename(m) == "mac80211_hwsim.ko" else "",
        os.path.basename(m)) for m in modules)
    # The initramfs is itself writable memory: /tmp stays as it is, so that the programs and
    # libraries of a build tree under /tmp, copied to their own paths, remain in view.
    init = ("#!/bin/busybox sh\n"
            "/bin/busybox --install -s /bin\n"
            "mount -t proc proc /proc\n"
            "mount -t sysfs sysfs /sys\n"
            "mount -t devtmpfs devtmpfs /dev\n"
            "mount -t tmpfs tmpfs /run\n"
            "export PATH=/bin:/sbin:/usr/bin:/usr/sbin\n"
            "export LD_LIBRARY_PATH=%s\n"
            "exec 3>/dev/ttyS1\n"
            "%s"
            "( %s\n) 2>&1 | cat >&3\n"
            "sync\n"
            "poweroff -f\n") % (":".join(libdirs), mod_lines, script)
    cpio.file("/init", init.encode(), 0o755)
    cpio.write(path)


def boot(workdir, vmlinuz, initramfs, timeout):
    """Boots the guest until it powers off; returns (results text, console text)."""
    console = os.path.join(workdir, "console.log")
    results = os.path.join(workdir, "results.txt")
    argv = [QEMU, "-machine", "pc", "-accel", "tcg", "-m", "512", "-nodefaults", "-no-user-config",
            "-display", "none", "-no-reboot",
            "-kernel", vmlinuz, "-initrd", initramfs,
            "-append", "console=ttyS0 panic=-1 quiet loglevel=4 mitigations=off",
            "-serial", "file:" + console, "-serial", "file:" + results]
    try:
        subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pass

    def read(p):
        try:
            with open(p, encoding="utf-8", errors="replace") as f:
                return f.read().replace("\r\n", "\n")
        except OSError:
            return ""
    return read(results), read(console)


def sections(text):
    """The guest's output by section: every section starts with a line "@@ name"; a line
    "@@ status N" gives the status of the section before it as out["<name> status"]."""
    out = {}
    name = current = None
    for line in text.splitlines():
        if line.startswith("@@ "):
            name = line[3:].strip()
            if name.startswith("status ") and current is not None:
                out[current + " status"] = int(name.split()[1])
                name = current
                continue
            current = name
            out.setdefault(name, [])
        elif name is not None:
            out[name].append(line)
    return out


class Part:
    """One set of checks in the shared boot: the kernel modules and programs it needs (host
    path, and where it goes in the guest), files, and its pieces of the guest's script. The
    heads run in the order of the parts, then the tails; unavailable says why the part
    cannot run here (None when it can)."""

    def __init__(self, name, modules=(), programs=(), renames=None, files=None, head="", tail="",
                 unavailable=None):
        self.name = name
        self.modules = tuple(modules)
        self.programs = tuple(programs)
        self.renames = dict(renames or {})
        self.files = dict(files or {})
        self.head = head
        self.tail = tail
        self.unavailable = unavailable


_PARTS = []
_BOOT = {}

# Every script piece may use it; the guest's output ends with the section "end".
PRELUDE = 'section() { echo "@@ $1"; }\n'


def register(part):
    """Adds a part to the boot that shared_boot() makes (before its first call)."""
    _PARTS.append(part)


def shared_boot(part_name, emulated=False, cache_root=None, timeout=240):
    """The sections of the one boot of every registered part that can run here; raises
    unittest.SkipTest (with the reason) when the named part is not in it."""
    import sys
    import unittest
    if not _BOOT:
        try:
            _BOOT.update(_boot_parts(emulated, cache_root, timeout))
        except AssertionError as e:
            _BOOT["error"] = str(e)
        for name in ("wanted", "skipped"):
            print("guest parts %s: %s" % (name, _BOOT.get(name)))
        sys.stdout.flush()
    if "error" in _BOOT:
        raise AssertionError(_BOOT["error"])
    if "skip" in _BOOT:
        raise unittest.SkipTest(_BOOT["skip"])
    if part_name in _BOOT["skipped"]:
        raise unittest.SkipTest(_BOOT["skipped"][part_name])
    return _BOOT["out"]


def _boot_parts(emulated, cache_root, timeout):
    skipped = {}
    parts = []
    for p in _PARTS:
        why = p.unavailable
        if why is None and emulated:
            why = "the guest is x86-64; this build's programs are for another architecture"
        if why is None:
            programs = [prog for prog in p.programs if prog not in p.renames]
            why = unavailable_reason(programs)
        if why:
            skipped[p.name] = why
        else:
            parts.append(p)
    if not parts:
        return {"skip": "; ".join("%s: %s" % kv for kv in skipped.items()) or "no guest parts", "skipped": skipped}
    cache = os.path.join(cache_root or tempfile.gettempdir(), "guest-kernel")
    os.makedirs(cache, exist_ok=True)
    wanted = []
    for p in parts:
        wanted += [m for m in p.modules if m not in wanted]
    try:
        vmlinuz, modules = prepare_kernel(cache, tuple(wanted))
    except Unavailable as e:
        return {"skip": str(e), "skipped": skipped}
    programs, renames, files = [], {}, {}
    for p in parts:
        programs += [prog for prog in p.programs if prog not in programs]
        renames.update(p.renames)
        files.update(p.files)
    script = PRELUDE + "".join(p.head for p in parts) + "".join(p.tail for p in parts) + 'section end\n'
    with tempfile.TemporaryDirectory(prefix="guest-") as work:
        initramfs = os.path.join(work, "initramfs")
        build_initramfs(initramfs, modules, programs, files, script, renames=renames)
        results, console = boot(work, vmlinuz, initramfs, timeout=timeout)
    out = sections(results)
    if "end" not in out:
        raise AssertionError("the guest did not finish its script.\nresults:\n%s\nconsole:\n%s"
                             % (results[-4000:], console[-4000:]))
    return {"out": out, "skipped": skipped, "wanted": [p.name for p in parts]}
