"""Measures the Python package against a parent that spawns the program by
hand from Python: the time from show() to the shown event, and from show()
to the outcome, and the parent's own CPU time for the whole run (the
Python process's, not the program's), on a private bus with the
benchmark's notification server (which answers and clicks at once), in
interleaved rounds. The server is built with the project (scripts/build).

    /usr/bin/python3 bench/python_package.py [--rounds N] [--program PATH]

The program is the prebuilt one of scripts/prebuilt when it is there (what
the wheel carries), else build/notification-actions-linux; both parents run
the same one. Prints a Markdown table of medians and 90th percentiles.
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python", "src"))

import notification_actions_linux as nal  # noqa: E402
from private_desktop import private_bus  # noqa: E402
from server import notification_server  # noqa: E402

TITLE, BODY, ACTIONS = "Build finished", "All 12 targets are up to date.", ["Open log", "Dismiss"]


def by_hand(program):
    """The least a parent can do: spawn, write the request, read lines."""
    start = time.perf_counter()
    proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            start_new_session=True)
    proc.stdin.write(json.dumps({"title": TITLE, "body": BODY, "actions": ACTIONS}).encode() + b"\n")
    proc.stdin.flush()
    shown = outcome = None
    for line in proc.stdout:
        event = json.loads(line)["event"]
        if event == "shown":
            shown = time.perf_counter()
        elif event in ("click", "action", "closed") and outcome is None:
            outcome = time.perf_counter()
    proc.stdin.close()
    proc.stdout.close()
    proc.wait()
    return shown - start, outcome - start


def blocking(program):
    start = time.perf_counter()
    n = nal.show(TITLE, BODY, ACTIONS, bridge=program)
    shown = time.perf_counter()
    with n:
        n.wait()
        outcome = time.perf_counter()
    return shown - start, outcome - start


def with_asyncio(program, loop):
    async def run():
        start = time.perf_counter()
        n = await nal.show_async(TITLE, BODY, ACTIONS, bridge=program)
        shown = time.perf_counter()
        async with n:
            await n.outcome()
            outcome = time.perf_counter()
        return shown - start, outcome - start
    return loop.run_until_complete(run())


def default_program():
    prebuilt = os.path.join(ROOT, "build", "prebuilt", "linux-x64", "notification-actions-linux")
    return prebuilt if os.path.exists(prebuilt) else os.path.join(ROOT, "build", "notification-actions-linux")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--program", default=default_program())
    args = parser.parse_args()
    loop = asyncio.new_event_loop()
    parents = {"by hand (subprocess)": by_hand, "package, blocking": blocking,
               "package, asyncio": lambda program: with_asyncio(program, loop)}
    times = {name: [] for name in parents}
    with private_bus() as address:
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        with notification_server(os.path.join(ROOT, "build"), dict(os.environ)):
            for name, parent in parents.items():  # warm up
                parent(args.program)
            names = list(parents)
            for round_number in range(args.rounds):
                # Each round starts from another parent, so that drift in the
                # machine's load falls on all of them alike.
                start = round_number % len(names)
                for name in names[start:] + names[:start]:
                    cpu = time.process_time()
                    shown, outcome = parents[name](args.program)
                    times[name].append((shown, outcome, time.process_time() - cpu))
    print(f"{args.rounds} rounds, program {os.path.relpath(args.program, ROOT)}, Python {sys.version.split()[0]}\n")
    print("| Parent | show() to shown, median | p90 | show() to outcome, median | p90 "
          "| parent CPU, median | p90 |")
    print("|---|---|---|---|---|---|---|")
    for name, samples in times.items():
        cells = []
        for column in (0, 1, 2):
            values = sorted(sample[column] * 1000 for sample in samples)
            cells += [f"{statistics.median(values):.2f} ms", f"{values[int(len(values) * 0.9) - 1]:.2f} ms"]
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
