"""The benchmark's notification server (bench/notification_server.c) as a
context: started on a given bus, ready once it owns its name."""
import contextlib
import os
import signal
import subprocess


class Server:
    def __init__(self, proc):
        self._proc = proc

    def wait_held(self, count):
        """With --hold: returns once `count` more notifications are held."""
        for _ in range(count):
            line = self._proc.stdout.readline()
            if not line.startswith("held "):
                raise RuntimeError(f"notification server said {line!r}, expected a held notification")

    def release(self):
        """With --hold: acts on every held notification."""
        self._proc.send_signal(signal.SIGUSR1)


@contextlib.contextmanager
def notification_server(build_dir, env, *options):
    binary = os.path.join(build_dir, "bench", "bench-notification-server")
    proc = subprocess.Popen([binary, *options], env=env, stdout=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline() != "ready\n":
            raise RuntimeError("the benchmark's notification server did not start")
        yield Server(proc)
    finally:
        proc.terminate()
        proc.wait()
