# initscript: runs an OpenWrt init script's action under a stand-in of /etc/rc.common that records what procd would be told
import os
import subprocess
import tempfile

# Sources the init script and runs the action; every procd_* call is written to $TL_PROCD_OUT as
# one line: the call's name, then each argument, separated by tabs.
RC_COMMON = r"""
initscript=$1
action=$2
record() { (IFS="$(printf '\t')"; printf '%s\n' "$*") >>"$TL_PROCD_OUT"; }
procd_open_instance() { record open_instance "$@"; }
procd_set_param() { record set_param "$@"; }
procd_append_param() { record append_param "$@"; }
procd_close_instance() { record close_instance "$@"; }
procd_add_reload_trigger() { record reload_trigger "$@"; }
procd_open_trigger() { record open_trigger "$@"; }
procd_close_trigger() { record close_trigger "$@"; }
. "$initscript"
case "$action" in
  start) start_service ;;
  triggers) service_triggers ;;
  *) echo "rc.common stand-in: no action $action" >&2; exit 1 ;;
esac
"""


def instances(script, action="start", wrap=None, env=None, workdir=None):
    """The instances the action opens: a list of {param: [values]} (set_param replaces,
    append_param adds), in order; raises when the script fails. wrap turns the shell's argv into
    the one that runs it (in a sandbox's namespace, say), env adds to its environment, workdir
    is where the stand-in and its record are kept (a temporary directory by default)."""
    with tempfile.TemporaryDirectory(prefix="tl-rc-", dir=workdir) as d:
        rc = os.path.join(d, "rc.common")
        out = os.path.join(d, "procd")
        with open(rc, "w") as f:
            f.write(RC_COMMON)
        argv = ["sh", rc, script, action]
        r = subprocess.run(wrap(argv) if wrap else argv, env=dict(os.environ, TL_PROCD_OUT=out, **(env or {})),
                           capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise AssertionError("%s %s failed:\n%s" % (script, action, r.stderr))
        lines = []
        if os.path.exists(out):
            with open(out) as f:
                lines = f.read().splitlines()
    found, current = [], None
    for line in lines:
        call, *args = line.split("\t")
        if call == "open_instance":
            current = {}
        elif call == "close_instance":
            found.append(current)
            current = None
        elif call in ("set_param", "append_param") and current is not None:
            name, values = args[0], args[1:]
            current[name] = (current.get(name, []) if call == "append_param" else []) + values
    return found
