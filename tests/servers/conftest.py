"""Fixtures of the real-server suite.

Each test module names its driver class as DRIVER; the module-scoped
`server` fixture starts that server once on a desktop of its own, hands it
to the shared tests of suite.py, and writes the module's results when the
module ends. A server that cannot start skips the module's tests with the
reason, and the reason is kept in the results.
"""

from dataclasses import dataclass

import pytest

from harness import Desktop  # first: it makes the integration tests' modules importable
from bridge_process import deadline
from driver import Driver, ServerUnavailable
from results import Results

# Backstop for one test; ten presses with their waits stay far below it.
TEST_DEADLINE = 300
# The exit status of a run in which a server could not start (and nothing
# failed): CTest reports the test as skipped (SKIP_RETURN_CODE), not passed.
SERVER_SKIPPED = 77

skipped_servers = []


@dataclass
class Server:
    driver: Driver
    desktop: Desktop
    results: Results


@pytest.fixture(scope="module")
def server(request):
    driver = request.module.DRIVER()
    results = Results(driver)
    request.module.RESULTS = results
    results["version"] = driver.version()
    desktop = Desktop(driver.name)
    try:
        try:
            with deadline(TEST_DEADLINE):
                driver.start(desktop)
        except ServerUnavailable as reason:
            results["skipped"] = str(reason)
            skipped_servers.append(driver.name)
            pytest.skip(f"{driver.name} cannot run here: {reason}")
        yield Server(driver, desktop, results)
    finally:
        driver.stop()
        desktop.close()
        results.write()


@pytest.fixture(autouse=True)
def test_deadline():
    with deadline(TEST_DEADLINE):
        yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    results = getattr(item.module, "RESULTS", None)
    if results is None or results.data["skipped"]:
        return
    # A failed set-up or tear-down counts against the test as well.
    if report.when == "call" or report.outcome != "passed":
        results.outcome(item.name, report.outcome, report.duration)


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == pytest.ExitCode.OK and skipped_servers:
        session.exitstatus = SERVER_SKIPPED
