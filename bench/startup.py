"""Start-up cost of the bridge, measured over many runs.

Three runs per round: a request refused before the bus is touched, a run
that finds no session bus, and a whole run against a mock notification
server on a private bus (request, shown, close, closed), and /bin/true as the
cost of spawning any process from this harness. Prints the median and 95th
percentile wall time of each, the peak resident set of each case (measured by
GNU time, whose own fork is small), and the binary's size.

    /usr/bin/python3 bench/startup.py [build/notification-actions-linux] [rounds]
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from private_desktop import private_notification_server  # noqa: E402

REQUEST = b'{"title":"T","body":"B","actions":["A"]}\n'


def timed(argv, stdin_bytes, env):
    start = time.perf_counter()
    proc = subprocess.run(argv, input=stdin_bytes, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return time.perf_counter() - start, proc


def summary(name, samples):
    samples = sorted(samples)
    p95 = samples[int(len(samples) * 0.95) - 1]
    print(f"{name:<34} median {statistics.median(samples) * 1000:7.3f} ms   p95 {p95 * 1000:7.3f} ms")


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/notification-actions-linux")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with private_notification_server() as (address, _):
        bus_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        no_bus_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
        cases = {
            "invalid request (no bus contact)": (b"\n", no_bus_env, 1),
            "no session bus (unavailable)": (REQUEST, no_bus_env, 0),
            "shown, close, closed (mock server)": (REQUEST + b"close\n", bus_env, 0),
        }
        results = {name: [] for name in cases}
        baseline = []
        for _ in range(rounds):
            baseline.append(timed(["/bin/true"], REQUEST, no_bus_env)[0])
            for name, (stdin_bytes, env, status) in cases.items():
                elapsed, proc = timed([binary], stdin_bytes, env)
                if proc.returncode != status:
                    sys.exit(f"{name}: exit status {proc.returncode}: {proc.stderr.decode()}")
                results[name].append(elapsed)
        print(f"{rounds} runs each of {binary}")
        summary("/bin/true (harness baseline)", baseline)
        for name, samples in results.items():
            summary(name, samples)
        if os.path.exists("/usr/bin/time"):
            for name, (stdin_bytes, env, _) in cases.items():
                proc = subprocess.run(["/usr/bin/time", "-f", "%M", binary], input=stdin_bytes, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                print(f"{name:<34} peak resident set {proc.stderr.decode().split()[-1]} KiB")
        if os.path.exists("/usr/bin/valgrind"):
            # Instruction counts repeat exactly from run to run, whatever else
            # the machine is doing.
            for name, (stdin_bytes, env, _) in list(cases.items())[:2]:
                proc = subprocess.run(["/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                       binary], input=stdin_bytes, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
                refs = [line.split()[-1] for line in proc.stderr.decode().splitlines() if "Collected" in line]
                print(f"{name:<34} instructions {refs[-1] if refs else '?'}")
        print(f"binary size: {os.path.getsize(binary)} bytes (with debug information)")


if __name__ == "__main__":
    main()
