"""Prints the Debian packages that the real-server suite needs, one a line:
those of the driver of every test module (scripts/test installs them)."""

import importlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main():
    sys.path.insert(0, str(HERE))
    packages = []
    for module in sorted(HERE.glob("test_*.py")):
        for package in importlib.import_module(module.stem).DRIVER.packages:
            if package not in packages:
                packages.append(package)
    print("\n".join(packages))


if __name__ == "__main__":
    main()
