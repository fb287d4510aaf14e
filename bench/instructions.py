"""Instructions a client executes, counted by valgrind's callgrind, which
repeats exactly from run to run however busy the machine is; and where
they go, object by object (the dynamic loader, the bus library, libc, ...)."""
import collections
import os
import re
import statistics
import tempfile

from clients import finish, spawn

VALGRIND = ("/usr/bin/valgrind", "--tool=callgrind", "--dump-line=no", "--compress-pos=no")


def _self_cost_by_object(profile):
    """Sums the exclusive cost of each object (ob=) in a callgrind profile."""
    names = {}
    costs = collections.Counter()
    current = None
    skip_next = False
    with open(profile) as lines:
        for line in lines:
            if line.startswith(("ob=", "cob=")):
                match = re.match(r"c?ob=(?:\((\d+)\))?\s*(.*)", line.rstrip("\n"))
                key, name = match.groups()
                if name:
                    names[key] = name
                if line.startswith("ob="):
                    current = names.get(key, name)
            elif line.startswith("calls="):
                skip_next = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    costs[current] += int(fields[1])
    return costs


def _group(path):
    base = os.path.basename(path or "?")
    for prefix, group in (("ld-linux", "loader"), ("libsystemd", "libsystemd"), ("libdbus", "libdbus"), ("libc.so", "libc"),
                          ("libstdc++", "libstdc++"), ("libglib", "GLib"), ("libgio", "GLib"),
                          ("libgobject", "GLib")):
        if base.startswith(prefix):
            return group
    return base


def count(client, env):
    """Runs one round trip under callgrind: (total, {group: instructions}, correct)."""
    with tempfile.TemporaryDirectory(prefix="bench-callgrind-") as tmp:
        profile = os.path.join(tmp, "callgrind.out")
        prefix = (*VALGRIND, f"--callgrind-out-file={profile}", "--log-file=/dev/null")
        run = finish([spawn(client, env, prefix=prefix)], timeout=120)[0]
        by_object = _self_cost_by_object(profile)
    program = os.path.realpath(client.binary)
    groups = collections.Counter()
    for path, cost in by_object.items():
        groups["program" if path and os.path.realpath(path) == program else _group(path)] += cost
    return sum(groups.values()), dict(groups), run.correct


def typical(client, env, wanted, attempts):
    """Counts up to `attempts` round trips until `wanted` are correct.

    Only correct runs are summarised: a run that takes another path through
    the program (a failure) executes other code. Returns the median total,
    the median of each group, and (correct, attempted)."""
    totals, groups, tried = [], [], 0
    while len(totals) < wanted and tried < attempts:
        tried += 1
        total, by_group, correct = count(client, env)
        if correct:
            totals.append(total)
            groups.append(by_group)
    if not totals:
        return None, {}, (0, tried)
    median_groups = {name: statistics.median(g.get(name, 0) for g in groups) for name in groups[0]}
    return statistics.median(totals), median_groups, (len(totals), tried)
