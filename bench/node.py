"""Runs bench/node.mjs (the Node.js package against a hand spawn and
node-notifier) on a private bus with the benchmark's notification server.

usage: node.py BUILD_DIR NODE_MODULES [ROUNDS]
"""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from private_desktop import private_bus  # noqa: E402
from server import notification_server  # noqa: E402


def main():
    build_dir, node_modules = sys.argv[1:3]
    rounds = sys.argv[3] if len(sys.argv) > 3 else "200"
    with private_bus() as address:
        env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": address,
               "NOTIFICATION_BRIDGE": os.path.join(build_dir, "notification-actions-linux"),
               "BENCH_NODE_MODULES": node_modules}
        with notification_server(build_dir, env):
            sys.exit(subprocess.call(["node", os.path.join(ROOT, "bench", "node.mjs"), rounds], env=env))


if __name__ == "__main__":
    main()
