"""Measures the bridge against the floor clients and notify-send on a private
bus, in one run, and writes build/bench/report.md with its charts.

    /usr/bin/python3 bench/bench.py [--rounds N] [--no-link-choices]

(scripts/bench installs what it needs, builds, and runs this.)
"""
import argparse
import datetime
import os
import platform
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import clients  # noqa: E402
import concurrency  # noqa: E402
import instructions  # noqa: E402
import link_choices  # noqa: E402
import memory  # noqa: E402
import report  # noqa: E402
from private_desktop import private_bus  # noqa: E402
from server import notification_server  # noqa: E402

WAITING_COUNTS = (1, 20, 100)
BURST_SIZES = (10, 50, 100, 200)
BURST_ROUNDS = 5
SERVER_MODES = (("signals after the reply", ()), ("signals before the reply", ("--signals-first",)),
                ("signals to the caller only", ("--unicast",)))


class Progress:
    """One line on standard error, rewritten in place on a terminal."""

    def __init__(self):
        self._tty = sys.stderr.isatty()

    def __call__(self, text):
        if self._tty:
            sys.stderr.write("\r\033[K" + text)
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()

    def done(self):
        if self._tty:
            sys.stderr.write("\r\033[K")


def rotated(items, start):
    start %= len(items)
    return items[start:] + items[:start]


def round_trips(kinds, env, rounds, progress):
    """Every round runs each client once, starting from a different one, so
    that drift in the machine's load falls on all of them alike."""
    runs = {kind.name: [] for kind in kinds}
    for index in range(rounds):
        if index % 10 == 0:
            progress(f"round trips: round {index + 1}/{rounds}")
        for kind in rotated(kinds, index):
            runs[kind.name].append(clients.round_trip(kind, env))
    return runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--no-link-choices", action="store_true", help="skip building and measuring link variants")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.join(build, "bench")
    os.makedirs(out, exist_ok=True)
    kinds = clients.clients(build)
    progress = Progress()
    results = report.Results(date=datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
                             machine=f"{platform.node()}, {os.cpu_count()} CPUs, Linux {platform.release()}",
                             rounds=args.rounds, kinds=kinds)

    with private_bus() as address:
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        with notification_server(build, env):
            results.round_trips = round_trips(kinds, env, args.rounds, progress)
            for runs in results.round_trips.values():
                results.note_wrong(runs)
            for kind in kinds:
                progress(f"peak memory: {kind.name}")
                results.peak_rss[kind.name] = memory.peak_rss_kib(kind, env, 30)
            for kind in kinds:
                progress(f"instructions (callgrind): {kind.name}")
                results.instructions[kind.name] = instructions.typical(kind, env, 5, 20)
            for size in BURST_SIZES:
                for index in range(BURST_ROUNDS):
                    for kind in rotated(kinds, index):
                        progress(f"{size} clients at once: {kind.name}, round {index + 1}/{BURST_ROUNDS}")
                        burst = concurrency.burst(kind, env, size)
                        results.bursts.setdefault((kind.name, size), []).append(burst)
                        results.note_wrong(burst.wrong)
        with notification_server(build, env, "--hold") as server:
            for count in WAITING_COUNTS:
                for kind in kinds:
                    progress(f"waiting memory: {count} x {kind.name}")
                    results.waiting[(kind.name, count)] = memory.waiting(kind, env, server, count)
                    results.note_wrong(results.waiting[(kind.name, count)][2])
        for mode, options in SERVER_MODES:
            with notification_server(build, env, *options):
                for kind in kinds:
                    progress(f"server with {mode}: {kind.name}")
                    runs = [clients.round_trip(kind, env, timeout=2) for _ in range(20)]
                    results.note_wrong(runs)
                    results.modes[(mode, kind.name)] = (sum(run.correct for run in runs), len(runs),
                                                        statistics.median(run.elapsed for run in runs))
        if not args.no_link_choices:
            with notification_server(build, env):
                results.link_choices = link_choices.measure(kinds[0], env, ROOT, os.path.join(out, "link-choices"),
                                                            progress)
    progress("writing the report")
    path = report.write(results, out)
    progress.done()
    print(f"report: {os.path.relpath(path)}")


if __name__ == "__main__":
    main()
