"""Many clients at once against one server: all are spawned back to back,
then read and reaped as they finish."""
import dataclasses
import statistics

from clients import finish, spawn


@dataclasses.dataclass
class Burst:
    count: int
    total: float  # first spawn to last exit, seconds
    latency_median: float
    latency_max: float
    failures: int
    wrong: list  # the runs that failed


def burst(client, env, count, timeout=60):
    runs = finish([spawn(client, env) for _ in range(count)], timeout)
    latencies = [run.elapsed for run in runs]
    return Burst(count, max(run.ended for run in runs) - min(run.started for run in runs),
                 statistics.median(latencies), max(latencies), sum(not run.correct for run in runs),
                 [run for run in runs if not run.correct])
