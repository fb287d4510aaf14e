"""Prints the Debian packages that the real-server suite needs, one a line:
those of the driver of every test module (scripts/test installs them).

A driver's `packages` is either a sequence of package names, the same on
every Debian release, or a dict from a release's code name ("bookworm",
"trixie") to such a sequence where the names differ. The release is that of
the running system (VERSION_CODENAME of /etc/os-release), or the one given;
--only names the servers (test modules test_NAME.py) to list, all by default:
    packages.py [--release CODENAME] [--only NAME...]
A driver that names no packages for the release is an error, not an empty
list, so a new release cannot silently go without its servers.
"""

import argparse
import importlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
OS_RELEASE = Path("/etc/os-release")


def running_release(os_release=OS_RELEASE):
    """VERSION_CODENAME of the running system, e.g. "bookworm"."""
    for line in os_release.read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "VERSION_CODENAME":
            return value.strip().strip("\"'")
    raise SystemExit(f"{os_release} names no VERSION_CODENAME")


def driver_packages(driver, release):
    """The packages that `driver` names for `release`."""
    packages = driver.packages
    if isinstance(packages, dict):
        if release not in packages:
            raise SystemExit(f"{driver.__name__} names no packages for Debian {release}")
        packages = packages[release]
    return list(packages)


def suite_packages(release, only=None):
    """The packages of every test module's driver (or of those named in
    `only`), each once, in order."""
    sys.path.insert(0, str(HERE))
    modules = sorted(HERE.glob("test_*.py"))
    if only:
        unknown = set(only) - {module.stem.removeprefix("test_") for module in modules}
        if unknown:
            raise SystemExit(f"no server test module for: {', '.join(sorted(unknown))}")
        modules = [module for module in modules if module.stem.removeprefix("test_") in only]
    packages = []
    for module in modules:
        for package in driver_packages(importlib.import_module(module.stem).DRIVER, release):
            if package not in packages:
                packages.append(package)
    return packages


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--release", help="a Debian code name; default: the running system's")
    parser.add_argument("--only", nargs="+", metavar="NAME", help="these servers only, e.g. dunst notify_osd")
    args = parser.parse_args()
    print("\n".join(suite_packages(args.release or running_release(), args.only)))


if __name__ == "__main__":
    main()
