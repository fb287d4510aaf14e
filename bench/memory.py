"""Memory of clients: the peak resident set of a whole run, and what each
of many clients waiting on a shown notification holds.

The peak is read from GNU time's wait4 rather than this harness's own: a
child spawned from a large process (vfork or fork) inherits its parent's
high-water mark, while GNU time is small enough to stay below any client.
"""
import os
import statistics
import tempfile
import time

from clients import finish, spawn

TIME = "/usr/bin/time"


def peak_rss_kib(client, env, runs):
    """Median peak resident set of whole round trips, in KiB; and how many were correct."""
    peaks, correct = [], 0
    with tempfile.TemporaryDirectory(prefix="bench-time-") as tmp:
        report = os.path.join(tmp, "time")
        for _ in range(runs):
            run = finish([spawn(client, env, prefix=(TIME, "-f", "%M", "-o", report))], timeout=10)[0]
            correct += run.correct
            with open(report) as lines:
                peaks.append(int(lines.read().split()[-1]))
    return statistics.median(peaks), correct


def smaps_rollup(pid):
    """The fields of /proc/PID/smaps_rollup, in KiB."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as lines:
        for line in lines:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def program_file_rss(pid, binary):
    """KiB of the program's own file resident in a process (all its mappings)."""
    total, current = 0, None
    with open(f"/proc/{pid}/smaps") as lines:
        for line in lines:
            first = line.split(maxsplit=5)
            if "-" in first[0] and len(first) >= 5:
                current = first[5].strip() if len(first) == 6 else ""
            elif first[0] == "Rss:" and current == binary:
                total += int(first[1])
    return total


def mapped_libraries(pid):
    """The shared objects mapped into a process, by file name."""
    names = set()
    with open(f"/proc/{pid}/maps") as lines:
        for line in lines:
            path = line.split(maxsplit=5)[-1].strip()
            if ".so" in os.path.basename(path):
                names.add(os.path.basename(path))
    return sorted(names)


def waiting(client, env, server, count, settle=0.3):
    """Starts `count` clients against a --hold server, and once every one
    waits on its shown notification, reads each one's memory. Then the server
    acts on them all and they must finish correctly.

    Returns per-process means {Pss, Private, Private_Dirty, Rss, Program
    (the program file's own resident pages)} in KiB, the libraries one
    of them maps, and the runs that ended incorrectly."""
    runs = [spawn(client, env) for _ in range(count)]
    server.wait_held(count)
    if client.prints_shown:
        for run in runs:
            while b"\n" not in run.output and run.read_available():
                pass
    # The reply to Notify is on its way; let every client take it and settle.
    time.sleep(settle)
    rollups = [smaps_rollup(run.pid) for run in runs]
    program = os.path.realpath(client.binary)
    program_rss = [program_file_rss(run.pid, program) for run in runs]
    libraries = mapped_libraries(runs[0].pid)
    server.release()
    finish(runs, timeout=30)

    def mean(field):
        return statistics.fmean(r[field] for r in rollups)

    memory = {"Pss": mean("Pss"), "Private": mean("Private_Clean") + mean("Private_Dirty"),
              "Private_Dirty": mean("Private_Dirty"), "Rss": mean("Rss"),
              "Program": statistics.fmean(program_rss)}
    return memory, libraries, [run for run in runs if not run.correct]
