"""The private desktop that each real notification server runs on.

A `Desktop` holds a private session bus (no activatable services, so nothing
starts behind the test's back; dbus-daemon, or dbus-broker when
BRIDGE_TEST_BUS=dbus-broker), a monitor on it, a directory for the
server's home, runtime dir and configs, and every process started for it.
Drivers start their display and server with `spawn`; the tests run the
bridge with `run_bridge`. Everything is stopped by process id at `close`, in
reverse order.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import dbus

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "integration"))

from bridge_process import WAIT, Bridge, poll, wait_until  # noqa: E402,F401 (poll for the drivers)
from private_bus import NOTIFICATIONS, PrivateBus, stop_group  # noqa: E402

from driver import ServerUnavailable  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parents[2]
# Results, screenshots and server logs; build/ is never committed.
OUTPUT = Path(os.environ.get("SERVERS_OUTPUT") or REPO_ROOT / "build" / "servers")

# A server's start-up: a display, a compositor or shell, then the server.
START_WAIT = 30.0


def running(process):
    """A check for poll() and wait_until(): a server process that exits
    meanwhile cannot run here."""
    def check():
        if process.poll() is not None:
            raise ServerUnavailable(f"{Path(process.args[0]).name} exited with status {process.returncode}")
    return check


def process_state(proc):
    """What a running process is doing, from /proc: each thread's name,
    state, kernel wait and system call, and where its descriptors lead;
    for a reason that says why a server stopped answering."""
    base = Path(f"/proc/{proc.pid}")
    threads = []
    for task in sorted(base.glob("task/*"), key=lambda path: int(path.name)):
        try:
            fields = [(task / name).read_text().strip() for name in ("comm", "wchan", "syscall")]
            state = next(line.split(None, 1)[1] for line in (task / "status").read_text().splitlines()
                         if line.startswith("State:"))
        except (OSError, StopIteration):
            continue
        threads.append(f"{task.name} {fields[0]} [{state}] wchan={fields[1]} syscall={fields[2]}")
    descriptors = []
    for fd in sorted(base.glob("fd/*"), key=lambda path: int(path.name)):
        try:
            descriptors.append(f"{fd.name}->{os.readlink(fd)}")
        except OSError:
            continue
    return f"threads: {'; '.join(threads)} | descriptors: {' '.join(descriptors)}"


def installed_program(pattern):
    """A program that has no place on PATH, such as
    "*/xfce4/notifyd/xfce4-notifyd": under /usr/lib (in the multiarch
    directory), or in /usr/libexec by its name (where newer releases moved
    some, e.g. notify-osd in Debian 13)."""
    name = Path(pattern).name
    found = sorted(Path("/usr/lib").glob(pattern)) + sorted(Path("/usr/libexec").glob(name))
    if not found:
        raise ServerUnavailable(f"neither /usr/lib/{pattern} nor /usr/libexec/{name} is installed")
    return found[0]


def os_release():
    """The running Debian release from /etc/os-release, e.g.
    {"VERSION_ID": "12", "VERSION_CODENAME": "bookworm", ...}."""
    fields = {}
    for line in Path("/etc/os-release").read_text().splitlines():
        key, _, value = line.partition("=")
        fields[key.strip()] = value.strip().strip("\"'")
    return fields


def package_version(package):
    """The upstream version of an installed Debian package ("1.9.0" of
    "1.9.0-1+b1"), or "" when it is not installed."""
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
    version = result.stdout.strip() if result.returncode == 0 else ""
    version = version.split(":", 1)[-1]
    return version.rsplit("-", 1)[0] if "-" in version else version


class Desktop:
    """A private session for one server. Owns its bus, directory and
    processes; the module-scoped fixture of a test module creates one and
    closes it after the module's tests."""

    def __init__(self, name, service_dirs=()):
        self.name = name
        self.directory = Path(tempfile.mkdtemp(prefix=f"nal-{name}-"))
        # Servers that refuse to run as root run as another user, who must
        # reach the bus socket inside.
        self.directory.chmod(0o755)
        self.logs = OUTPUT / "logs" / name
        shutil.rmtree(self.logs, ignore_errors=True)
        self.logs.mkdir(parents=True)
        home = self.directory / "home"
        runtime = self.directory / "runtime"
        for path in (home / ".config", home / ".local" / "share", home / ".cache", runtime):
            path.mkdir(parents=True)
        runtime.chmod(0o700)
        self._processes = []
        self._bridges = []
        self._system_bus = None
        self.bus = PrivateBus(self.directory, any_user=True, service_dirs=service_dirs)
        self.bus_address = self.bus.address
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": str(home),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_DATA_HOME": str(home / ".local" / "share"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "XDG_RUNTIME_DIR": str(runtime),
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            # GTK would start an accessibility bus of its own.
            "NO_AT_BRIDGE": "1",
        }

    def system_bus_address(self):
        """An empty private system bus, started on first use."""
        if self._system_bus is None:
            directory = self.directory / "system-bus"
            directory.mkdir()
            self._system_bus = PrivateBus(directory, any_user=True)
        return self._system_bus.address

    def spawn(self, argv, env=None, user=None, **popen):
        """Starts a process in a session of its own, its output logged under
        build/servers/logs/; `user` runs it as that user."""
        log = open(self.logs / f"{len(self._processes):02d}-{Path(argv[0]).name}.log", "wb")
        if user is not None:
            entry = pwd.getpwnam(user)
            popen.update(user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])
        try:
            proc = subprocess.Popen(
                [str(a) for a in argv], env=self.env if env is None else env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True, **popen)
        finally:
            log.close()
        self._processes.append(proc)
        return proc

    def run(self, argv, env=None, timeout=WAIT, check=True, binary=False):
        """Runs a short command (a control command, a query) to its end and
        returns its standard output (text, or bytes when `binary`)."""
        result = subprocess.run(
            [str(a) for a in argv], env=self.env if env is None else env, stdin=subprocess.DEVNULL,
            capture_output=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} failed with status {result.returncode}: {result.stderr.decode()!r}")
        return result.stdout if binary else result.stdout.decode()

    def wait_for_owner(self, name=NOTIFICATIONS, process=None, timeout=START_WAIT):
        """Waits until `name` has an owner and returns its unique name. A
        server that exits first, or never takes the name, cannot run here."""
        try:
            return wait_until(lambda: self.bus.owner_of(name), name, timeout, step=0.05,
                              check=running(process) if process else None)
        except ServerUnavailable as exited:
            raise ServerUnavailable(f"{exited} before owning {name}: {self.log_tail()}") from None
        except AssertionError:
            raise ServerUnavailable(f"nobody owned {name} within {timeout:.0f} s: {self.log_tail()}") from None

    def log_tail(self, lines=5):
        """The last lines of the newest log, for a reason that says why."""
        logs = sorted(self.logs.glob("*.log"))
        if not logs:
            return ""
        return " | ".join(logs[-1].read_text(errors="replace").strip().splitlines()[-lines:])

    # The bridge.
    def run_bridge(self):
        """Starts the bridge on this desktop's bus; killed at close if it
        is still running."""
        bridge = Bridge(self.bus.bridge_env())
        self._bridges.append(bridge)
        return bridge

    def connection_of(self, proc):
        """The unique bus name of a running process (e.g. the bridge once it
        has written `shown`)."""
        def find():
            for name in reversed(self.bus.hello_senders()):
                try:
                    pid = self.bus.call_daemon("GetConnectionUnixProcessID", "s", (name,))
                except dbus.exceptions.DBusException:
                    continue
                if int(pid) == proc.pid:
                    return name
            return None

        return wait_until(find, f"process {proc.pid} on the bus")

    def notify_call(self, notification_id):
        """The arguments of the Notify call that the server answered with
        this id: app_name, replaces_id, app_icon, summary, body, actions,
        hints, expire_timeout. What a user reads on the screen, for drivers
        that must know what to look for."""
        def find():
            messages = self.bus.monitor.snapshot()
            answered = {(m["destination"], m["reply_serial"]) for m in messages
                        if m["type"] == "method_return" and m["args"] == [notification_id]}
            return next((m["args"] for m in reversed(messages) if m["type"] == "method_call"
                         and m["member"] == "Notify" and (m["sender"], m["serial"]) in answered), None)

        return wait_until(find, f"the Notify call answered with {notification_id}")

    def stop_processes(self):
        """Stops every process started with `spawn`, the last first (a
        server before its display); a process stopped already is skipped."""
        for proc in reversed(self._processes):
            stop_group(proc)

    def close(self):
        for bridge in self._bridges:
            bridge.kill()
        self.stop_processes()
        for bus in (self._system_bus, self.bus):
            if bus is not None:
                bus.close()
        shutil.rmtree(self.directory, ignore_errors=True)
