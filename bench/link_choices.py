"""What each way of linking the program costs at start-up.

Each variant is the program built in its own directory with a set of the
choices of cmake/link_choices.cmake, a build type, and extra flags for the
choices not kept; each is measured by the instructions of a round trip
(callgrind, median of a few), its peak resident set, its size and what it
imports.
"""
import collections
import dataclasses
import os
import re
import subprocess

import instructions
import memory

KEPT = "static-runtime;gc-sections;no-exceptions"

# (name, BRIDGE_LINK_CHOICES, extra compile flags, extra link flags, build type)
VARIANTS = [
    ("libstdc++ shared", "", "", "", "RelWithDebInfo"),
    ("+ static runtime", "static-runtime", "", "", "RelWithDebInfo"),
    ("+ gc-sections", "static-runtime;gc-sections", "", "", "RelWithDebInfo"),
    ("+ no exceptions (kept)", KEPT, "", "", "RelWithDebInfo"),
    ("kept, MinSizeRel", KEPT, "", "", "MinSizeRel"),
    ("kept + -z now", KEPT, "", "-Wl,-z,now", "RelWithDebInfo"),
    ("kept + -fno-plt", KEPT, "-fno-plt", "", "RelWithDebInfo"),
    ("kept + no-pie", KEPT + ";no-pie", "", "", "RelWithDebInfo"),
]


@dataclasses.dataclass
class Variant:
    name: str
    instructions: float
    loader: float
    peak_rss_kib: float
    file_size: int
    text_size: int
    imported: int
    needed: list
    init_array: int
    correct: str  # correct runs of those counted
    mapped: collections.Counter  # bytes mapped from the program file, by input file


def _elf_facts(binary):
    dynamic = subprocess.run(["readelf", "-dW", binary], capture_output=True, text=True).stdout
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    imported = subprocess.run(["nm", "-D", "--undefined-only", binary], capture_output=True, text=True).stdout
    sizes = subprocess.run(["size", "-A", binary], capture_output=True, text=True).stdout
    section = {parts[0]: int(parts[1]) for parts in (line.split() for line in sizes.splitlines())
               if len(parts) == 3 and parts[0].startswith(".") and parts[1].isdigit()}
    return needed, len(imported.splitlines()), section.get(".text", 0), section.get(".init_array", 0) // 8


def mapped_by_input(link_map):
    """Bytes of code and read-only data (what a process maps from the
    program file) by the input file they came from, from a linker map."""
    sizes = collections.Counter()
    section = None
    with open(link_map) as lines:
        for line in lines:
            entry = re.match(r"^ (\.\S+)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+))?\s*$", line)
            if entry and entry.group(2) is None:
                section = entry.group(1)  # name alone; address, size and file follow on the next line
                continue
            if not entry:
                follow = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+)\s*$", line)
                if not (follow and section):
                    section = None
                    continue
                address, size, source = follow.groups()
                name, section = section, None
            else:
                name, address, size, source = entry.groups()
            if int(address, 16) and name.startswith((".text", ".rodata", ".eh_frame", ".gcc_except_table")):
                sizes[source.rsplit("(", 1)[-1].rstrip(")") if "(" in source else os.path.basename(source)] += \
                    int(size, 16)
    return sizes


def build(source_dir, build_root, name, choices, cflags, ldflags, build_type):
    directory = os.path.join(build_root, "".join(c if c.isalnum() else "-" for c in name).strip("-"))
    ldflags = f"{ldflags} -Wl,-Map={os.path.join(directory, 'program.map')}"
    subprocess.run(["cmake", "-S", source_dir, "-B", directory, "-G", "Ninja", "-DBUILD_TESTING=OFF",
                    f"-DCMAKE_BUILD_TYPE={build_type}", f"-DBRIDGE_LINK_CHOICES={choices}",
                    f"-DCMAKE_CXX_FLAGS={cflags}",
                    f"-DCMAKE_EXE_LINKER_FLAGS={ldflags}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", directory, "--target", "notification-actions-linux"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(directory, "notification-actions-linux")


def measure(bridge, env, source_dir, build_root, progress, repeats=3):
    variants = []
    for index, (name, choices, cflags, ldflags, build_type) in enumerate(VARIANTS):
        progress(f"link choices: building {name!r} ({index + 1}/{len(VARIANTS)})")
        binary = build(source_dir, build_root, name, choices, cflags, ldflags, build_type)
        client = dataclasses.replace(bridge, argv=(binary,))
        progress(f"link choices: measuring {name!r} ({index + 1}/{len(VARIANTS)})")
        total, groups, (correct, tried) = instructions.typical(client, env, repeats, 4 * repeats)
        peak, _ = memory.peak_rss_kib(client, env, 10)
        needed, imported, text, init_array = _elf_facts(binary)
        variants.append(Variant(name, total, groups.get("loader"), peak, os.path.getsize(binary), text, imported,
                                needed, init_array, f"{correct}/{tried}",
                                mapped_by_input(os.path.join(os.path.dirname(binary), "program.map"))))
    return variants
