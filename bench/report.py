"""The benchmark's report: build/bench/report.md and its PNG charts."""
import collections
import dataclasses
import os
import statistics

import matplotlib

import clients

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


@dataclasses.dataclass
class Results:
    date: str
    machine: str
    rounds: int
    kinds: list
    round_trips: dict = dataclasses.field(default_factory=dict)   # name -> [Run]
    peak_rss: dict = dataclasses.field(default_factory=dict)      # name -> (KiB, correct)
    instructions: dict = dataclasses.field(default_factory=dict)  # name -> (total, groups, (correct, tried))
    bursts: dict = dataclasses.field(default_factory=dict)        # (name, size) -> [Burst]
    waiting: dict = dataclasses.field(default_factory=dict)       # (name, count) -> (memory, libraries, wrong runs)
    modes: dict = dataclasses.field(default_factory=dict)         # (mode, name) -> (correct, runs, median s)
    link_choices: list = dataclasses.field(default_factory=list)  # [link_choices.Variant]
    wrong: collections.Counter = dataclasses.field(default_factory=collections.Counter)  # (name, output) -> runs

    def note_wrong(self, runs):
        for run in runs:
            if not run.correct:
                self.wrong[(run.client.name, clients.describe_output(run))] += 1


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def wall(results, name):
    return [run.elapsed for run in results.round_trips[name]]


def cpu(results, name, field):
    return statistics.median(getattr(run.rusage, field) for run in results.round_trips[name])


def burst_total(results, name, size):
    return statistics.median(b.total for b in results.bursts[(name, size)])


def paired_ratio(numerators, denominators):
    """The median of the ratios within each round: both ran side by side, so
    a slow spell of the machine falls on both and cancels out."""
    return statistics.median(n / d for n, d in zip(numerators, denominators))


def _targets(r):
    bridge_wall = statistics.median(wall(r, "bridge"))
    floor_wall = statistics.median(wall(r, "floor"))
    notify_wall = statistics.median(wall(r, "notify-send"))
    rows = []
    b_ins, f_ins = r.instructions["bridge"][0], r.instructions["floor"][0]
    if b_ins and f_ins:
        rows.append(("instructions, bridge / floor", "≤ 1.08", f"{b_ins / f_ins:.3f}", b_ins / f_ins <= 1.08))
    rows.append(("round-trip wall time, median bridge / median floor", "≤ 1.05", f"{bridge_wall / floor_wall:.3f}",
                 bridge_wall / floor_wall <= 1.05))
    paired = paired_ratio(wall(r, "bridge"), wall(r, "floor"))
    rows.append(("round-trip wall time, median of each round's bridge / floor", "≤ 1.05", f"{paired:.3f}",
                 paired <= 1.05))
    b_rss, f_rss = r.peak_rss["bridge"][0], r.peak_rss["floor"][0]
    rows.append(("peak RSS, bridge / floor", "≤ 1.05", f"{b_rss / f_rss:.3f} ({b_rss - f_rss:+.0f} KiB)",
                 b_rss / f_rss <= 1.05))
    for count in sorted({c for _, c in r.waiting}):
        b_pss, f_pss = r.waiting[("bridge", count)][0]["Pss"], r.waiting[("floor", count)][0]["Pss"]
        rows.append((f"PSS of a waiting bridge ({count} waiting), bridge − floor", "≤ 0",
                     f"{b_pss - f_pss:+.0f} KiB", b_pss <= f_pss))
    rows.append(("round-trip wall time (median), notify-send / bridge", "≥ 1.6", f"{notify_wall / bridge_wall:.2f}",
                 notify_wall / bridge_wall >= 1.6))
    if ("bridge", 200) in r.bursts:
        failures = sum(b.failures for b in r.bursts[("bridge", 200)])
        ratio = burst_total(r, "bridge", 200) / burst_total(r, "floor", 200)
        paired = paired_ratio([b.total for b in r.bursts[("bridge", 200)]], [b.total for b in r.bursts[("floor", 200)]])
        rows.append(("200 bridges at once: failures", "0", str(failures), failures == 0))
        rows.append(("200 at once: total time, median bridge / median floor", "≤ 1.1", f"{ratio:.3f}", ratio <= 1.1))
        rows.append(("200 at once: total time, median of each round's bridge / floor", "≤ 1.1", f"{paired:.3f}",
                     paired <= 1.1))
    lines = ["| Target | Wanted | Measured | Met |", "|---|---|---|---|"]
    lines += [f"| {what} | {wanted} | {got} | {'yes' if met else '**no**'} |" for what, wanted, got, met in rows]
    return lines


def _obstacles(r):
    """Measured reasons for the memory targets, so an unmet one shows its cause."""
    lines = []
    for count in sorted({c for _, c in r.waiting}):
        bridge, floor = r.waiting[("bridge", count)][0], r.waiting[("floor", count)][0]
        lines.append(
            f"- {count} waiting: the program file's own pages resident in each process: bridge "
            f"{bridge['Program']:.0f} KiB, floor {floor['Program']:.0f} KiB; everything else resident: bridge "
            f"{bridge['Rss'] - bridge['Program']:.0f} KiB, floor {floor['Rss'] - floor['Program']:.0f} KiB; "
            f"private dirty: bridge {bridge['Private_Dirty']:.0f} KiB, floor {floor['Private_Dirty']:.0f} KiB.")
    bridge_wrong = sum(runs for (name, _), runs in r.wrong.items() if name == "bridge")
    if bridge_wrong:
        lines.append(f"- {bridge_wrong} bridge runs in all gave a wrong output (see \"Wrong outputs\").")
    return lines


def _round_trip_table(r):
    lines = ["| Client | Median | Min | Max | User CPU | System CPU | Peak RSS | Instructions | Correct runs |",
             "|---|---|---|---|---|---|---|---|---|"]
    for kind in r.kinds:
        w = wall(r, kind.name)
        runs = r.round_trips[kind.name]
        ins = r.instructions[kind.name][0]
        lines.append(
            f"| {kind.name} | {ms(statistics.median(w))} | {ms(min(w))} | {ms(max(w))} | "
            f"{ms(cpu(r, kind.name, 'ru_utime'))} | {ms(cpu(r, kind.name, 'ru_stime'))} | "
            f"{mib(r.peak_rss[kind.name][0])} | {ins / 1e6:.3f} M | {sum(run.correct for run in runs)}/{len(runs)} |"
            if ins else f"| {kind.name} | … | | | | | | n/a | |")
    return lines


def _ratio_lines(r):
    def med(name):
        return statistics.median(wall(r, name))

    ins = {kind.name: r.instructions[kind.name][0] for kind in r.kinds}
    rss = {name: r.peak_rss[name][0] for name in ins}
    floors = [kind.name for kind in r.kinds if kind.name.endswith("floor")]
    return [
        "| Ratio | Wall time (median) | Instructions | Peak RSS |", "|---|---|---|---|",
        *(f"| bridge / {floor} | {med('bridge') / med(floor):.3f} | {ins['bridge'] / ins[floor]:.3f} | "
          f"{rss['bridge'] / rss[floor]:.3f} |" for floor in floors),
        f"| notify-send / bridge | {med('notify-send') / med('bridge'):.2f} | "
        f"{ins['notify-send'] / ins['bridge']:.2f} | {rss['notify-send'] / rss['bridge']:.2f} |",
    ]


def _instruction_groups(r):
    groups = sorted({g for name in r.instructions for g in r.instructions[name][1]},
                    key=lambda g: -max(r.instructions[n][1].get(g, 0) for n in r.instructions))
    main = [g for g in groups if max(r.instructions[n][1].get(g, 0) for n in r.instructions) >= 5000]
    lines = ["| Client | " + " | ".join(main) + " | everything else | counted (correct/tried) |",
             "|---|" + "---|" * (len(main) + 2)]
    for name, (total, by_group, (correct, tried)) in r.instructions.items():
        rest = (total or 0) - sum(by_group.get(g, 0) for g in main)
        lines.append(f"| {name} | " + " | ".join(f"{by_group.get(g, 0):,.0f}" for g in main) +
                     f" | {rest:,.0f} | {correct}/{tried} |")
    return lines


def _binary_lines(r):
    lines = ["| Client | File size | Shared libraries mapped while waiting |", "|---|---|---|"]
    for kind in r.kinds:
        libraries = r.waiting[(kind.name, 1)][1]
        lines.append(f"| {kind.name} (`{os.path.basename(kind.binary)}`) | {os.path.getsize(kind.binary):,} bytes | "
                     f"{len(libraries)}: {', '.join(libraries)} |")
    return lines


def _waiting_lines(r):
    lines = ["| Client | Waiting | PSS each | Private each | of which dirty | RSS each | of which the program file | "
             "Failures at release |", "|---|---|---|---|---|---|---|---|"]
    for (name, count), (mem, _, wrong) in sorted(r.waiting.items(), key=lambda item: (item[0][1], item[0][0])):
        lines.append(f"| {name} | {count} | {mem['Pss']:.0f} KiB | {mem['Private']:.0f} KiB | "
                     f"{mem['Private_Dirty']:.0f} KiB | {mem['Rss']:.0f} KiB | {mem['Program']:.0f} KiB | {len(wrong)} |")
    return lines


def _burst_lines(r):
    lines = ["| Client | At once | Total (median of rounds) | Latency median | Latency max | Failures (all rounds) |",
             "|---|---|---|---|---|---|"]
    for (name, size), bursts in sorted(r.bursts.items(), key=lambda item: (item[0][1], item[0][0])):
        lines.append(f"| {name} | {size} | {ms(burst_total(r, name, size))} | "
                     f"{ms(statistics.median(b.latency_median for b in bursts))} | "
                     f"{ms(max(b.latency_max for b in bursts))} | {sum(b.failures for b in bursts)} "
                     f"of {size * len(bursts)} |")
    return lines


def _mode_lines(r):
    lines = ["| Server | Client | Correct | Median round trip |", "|---|---|---|---|"]
    for (mode, name), (correct, runs, median) in r.modes.items():
        lines.append(f"| {mode} | {name} | {correct}/{runs} | {ms(median)} |")
    return lines


def _wrong_lines(r):
    if not r.wrong:
        return ["None: every run of every client gave exactly the expected output."]
    lines = ["| Client | Output and exit status | Runs |", "|---|---|---|"]
    for (name, output), runs in r.wrong.most_common():
        lines.append(f"| {name} | `{output}` | {runs} |")
    return lines


def _link_lines(r):
    if not r.link_choices:
        return ["(not measured: run without --no-link-choices)"]
    base = r.link_choices[0].instructions
    floor = r.instructions["floor"][0]
    lines = ["| Variant | Instructions | / floor | vs first | Loader | Peak RSS | File size | .text | Imported symbols | "
             ".init_array entries | Needed libraries | Correct |", "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for v in r.link_choices:
        lines.append(
            f"| {v.name} | {v.instructions / 1e6:.3f} M | {v.instructions / floor:.3f} | "
            f"{(v.instructions - base) / 1e3:+,.0f} k | "
            f"{(v.loader or 0) / 1e6:.3f} M | {mib(v.peak_rss_kib)} | {v.file_size:,} | {v.text_size:,} | "
            f"{v.imported} | {v.init_array} | {', '.join(v.needed)} | {v.correct} |"
            if v.instructions else f"| {v.name} | no correct run | | | | | | | | | | {v.correct} |")
    kept = next((v for v in r.link_choices if "kept)" in v.name), r.link_choices[-1])
    lines += ["", f"What the program file maps in `{kept.name}`: code, read-only data and unwind tables by the input "
              f"they come from ({sum(kept.mapped.values()):,} bytes in all; the floor client's whole file is "
              f"{os.path.getsize(r.kinds[1].binary):,} bytes).", "",
              "| Input | Bytes |", "|---|---|"]
    lines += [f"| {source} | {size:,} |" for source, size in kept.mapped.most_common(12)]
    return lines


def _charts(r, out):
    names = [kind.name for kind in r.kinds]
    figure, axes = plt.subplots(1, 2, figsize=(11, 4))
    axes[0].boxplot([[t * 1000 for t in wall(r, n)] for n in names], labels=names, showfliers=False)
    axes[0].set_title(f"Round trip, {r.rounds} runs each")
    axes[0].set_ylabel("wall time (ms)")
    axes[1].bar(names, [r.peak_rss[n][0] / 1024 for n in names],
                color=["tab:blue", "tab:gray", "tab:green", "tab:orange"][:len(names)])
    axes[1].set_title("Peak resident set of a round trip")
    axes[1].set_ylabel("MiB")
    figure.tight_layout()
    figure.savefig(os.path.join(out, "round-trip.png"), dpi=100)
    plt.close(figure)

    counts = sorted({c for _, c in r.waiting})
    _line_charts(os.path.join(out, "memory.png"), counts, "clients waiting at once", "KiB", [
        ("PSS per waiting client", {n: [r.waiting[(n, c)][0]["Pss"] for c in counts] for n in names}),
        ("Private memory per waiting client", {n: [r.waiting[(n, c)][0]["Private"] for c in counts] for n in names}),
    ], log=True)
    sizes = sorted({s for _, s in r.bursts})
    _line_charts(os.path.join(out, "scaling.png"), sizes, "clients at once", "ms", [
        ("Total time, all clients at once", {n: [burst_total(r, n, s) * 1000 for s in sizes] for n in names}),
        ("Median latency of one client",
         {n: [statistics.median(b.latency_median for b in r.bursts[(n, s)]) * 1000 for s in sizes] for n in names}),
    ])


def _line_charts(path, xs, xlabel, ylabel, panels, log=False):
    """Side by side, one line per client in each panel: [(title, {client: ys})]."""
    figure, axes = plt.subplots(1, len(panels), figsize=(11, 4))
    for axis, (title, series) in zip(axes, panels):
        for name, ys in series.items():
            axis.plot(xs, ys, marker="o", label=name)
        axis.set_title(title)
        axis.set_xlabel(xlabel)
        axis.set_ylabel(ylabel)
        if log:
            axis.set_xscale("log")
        axis.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def write(r, out):
    _charts(r, out)
    notify = next(kind for kind in r.kinds if kind.name == "notify-send")
    text = [
        "# The bridge against the floor clients and notify-send", "",
        f"Measured by `scripts/bench` on {r.date} ({r.machine}), in one run on a private bus against "
        "`bench/notification_server.c`, which answers at once and acts at once (ActionInvoked \"default\", then "
        "NotificationClosed). The floor is `bench/floor_client_libdbus.c`: the least a client on libdbus-1 "
        "does to hold the bridge's conversation; the sd-bus floor, `bench/floor_client.c`, does the same on sd-bus. notify-send runs as `" + " ".join(notify.argv[1:]) + "`. A run counts as correct "
        "only with exactly the output a click must give, and status 0.", "",
        "## Targets", "", *_targets(r), "",
        "What the memory targets come down to, and what else failed:", "", *_obstacles(r), "",
        "## Round trip", "",
        f"Spawn, request on standard input, `shown`, the server's action, `click`, `closed`, exit; {r.rounds} "
        "rounds, each running every client once and starting from a different one, so that drift falls on all "
        "alike. CPU times are medians; peak RSS is the median of 30 runs under GNU time; instructions are "
        "the median of 5 correct runs under callgrind.", "",
        *_round_trip_table(r), "", *_ratio_lines(r), "", "![round trip](round-trip.png)", "",
        "### Where the instructions go", "",
        "Exclusive instructions per object (callgrind): `loader` is ld-linux, resolving symbols and relocating "
        "every library before `main` and on each first call of a function.", "",
        *_instruction_groups(r), "",
        "## Binaries and libraries", "", *_binary_lines(r), "",
        "## Waiting notifications", "",
        "Clients each waiting on a shown notification (the server holds them, then acts on all), memory per "
        "process from `/proc/PID/smaps_rollup`; PSS shares every shared page among the processes mapping it.", "",
        *_waiting_lines(r), "", "![memory](memory.png)", "",
        "## Many clients at once", "",
        "All spawned back to back against one server; total is first spawn to last exit.", "",
        *_burst_lines(r), "", "![scaling](scaling.png)", "",
        "## Server variations", "",
        "20 round trips each against servers that emit the signals before the Notify reply, or send them to "
        "the caller alone (a client that misses them is killed after 2 s).", "",
        *_mode_lines(r), "",
        "## Wrong outputs", "",
        "Every incorrect run above, of every part of the benchmark, by what it wrote and its exit status.", "",
        *_wrong_lines(r), "",
        "## Link choices", "",
        "The program built with each set of choices of `cmake/link_choices.cmake` (the first rows add one "
        "choice at a time; `kept` is the set in use) and with flags not kept. Instructions and loader are "
        "medians of correct callgrind runs.", "",
        *_link_lines(r), "",
    ]
    path = os.path.join(out, "report.md")
    with open(path, "w") as handle:
        handle.write("\n".join(text))
    return path
