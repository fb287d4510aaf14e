#!/usr/bin/env python3
"""A stand-in for the program, for the package's tests of events that the
built program does not write yet or that a test must time exactly: it
writes the lines that $FAKE_BRIDGE (JSON) scripts and records every line
it reads in its "log" file.

  "first":   lines written after the request line, before any command
  "end":     true to exit once those are written, as after an outcome
  "answers": for each update command in turn, the lines that answer it
  "close":   lines written for a close command (default: a closed line)
A close command or the end of input ends it with status 0.
"""

import json
import os
import sys

script = json.loads(os.environ["FAKE_BRIDGE"])
log = open(script["log"], "a", encoding="utf-8") if script.get("log") else None


def read():
    line = sys.stdin.readline()
    if log is not None and line:
        log.write(line)
        log.flush()
    return line


def write(lines):
    for line in lines:
        sys.stdout.write(line + "\n")
    sys.stdout.flush()


read()
write(script.get("first", []))
if script.get("end"):
    sys.exit(0)
answers = list(script.get("answers", []))
while True:
    line = read()
    if not line:
        sys.exit(0)
    if line == "close\n":
        write(script.get("close", ['{"event":"closed"}']))
        sys.exit(0)
    if line.startswith('{"update"'):
        write(answers.pop(0))
