"""The package's own PEP 517 build backend: makes the wheel and the sdist
from pyproject.toml with nothing but the standard library, so that building
needs no network and no build dependency. Driven by a frontend
(`python3 -m build --no-isolation`, pip) or by scripts/wheels.

A wheel that carries the program is a platform wheel: name the program and
the platform tag in the config settings,

    python3 -m build --wheel --no-isolation \\
        -C program=build/prebuilt/linux-x64/notification-actions-linux \\
        -C platform=manylinux_2_35_x86_64

Without them the wheel is pure (py3-none-any) and finds the program through
$NOTIFICATION_BRIDGE or PATH. Archives are reproducible: fixed times and
modes, entries in sorted order.
"""

from __future__ import annotations

import base64
import gzip
import hashlib
import importlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile
from pathlib import Path
from typing import IO, Any, Dict, List, Mapping, Optional, Tuple, cast

if sys.version_info >= (3, 11):
    import tomllib
else:  # Python 3.9 and 3.10 read it with tomli, which pyproject.toml requires there
    tomllib = importlib.import_module("tomli")

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = "notification_actions_linux"
PROGRAM = "notification-actions-linux"
# 1980-01-01, the earliest time a zip entry can hold, unless the builder sets
# SOURCE_DATE_EPOCH.
EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))


def _project() -> Dict[str, Any]:
    with open(ROOT / "pyproject.toml", "rb") as file:
        project: Dict[str, Any] = tomllib.load(file)["project"]
    return project


def _distribution(project: Mapping[str, Any]) -> str:
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def _license_file() -> Path:
    # In the sdist beside pyproject.toml; in the repository two levels up.
    for candidate in (ROOT / "LICENSE", ROOT.parents[1] / "LICENSE"):
        if candidate.is_file():
            return candidate
    raise FileNotFoundError("LICENSE")


def _metadata(project: Mapping[str, Any]) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
        f"License: {project['license']['text']}",
    ]
    lines += [f"Classifier: {classifier}" for classifier in project.get("classifiers", [])]
    lines += [f"Project-URL: {name}, {url}" for name, url in project.get("urls", {}).items()]
    lines += ["Description-Content-Type: text/markdown", "", (ROOT / project["readme"]).read_text()]
    return "\n".join(lines)


def _sources() -> List[Tuple[str, Path]]:
    """The package's files: (path in the wheel, file)."""
    source = ROOT / "src" / PACKAGE
    files = sorted(p for p in source.iterdir() if p.suffix == ".py" or p.name in ("py.typed", "schema.json"))
    return [(f"{PACKAGE}/{p.name}", p) for p in files]


def _record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"sha256={digest}"


class _Wheel:
    """A wheel being written: every entry with a fixed time, RECORD last."""

    def __init__(self, path: Path, dist_info: str) -> None:
        self._zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self._dist_info = dist_info
        self._record: List[str] = []

    def add(self, name: str, data: bytes, mode: int = 0o644) -> None:
        info = zipfile.ZipInfo(name, date_time=_zip_time())
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, data)
        self._record.append(f"{name},{_record_hash(data)},{len(data)}")

    def close(self) -> None:
        record = f"{self._dist_info}/RECORD"
        self._record.append(f"{record},,")
        info = zipfile.ZipInfo(record, date_time=_zip_time())
        info.external_attr = 0o100644 << 16
        self._zip.writestr(info, "\n".join(self._record) + "\n")
        self._zip.close()


def _zip_time() -> Tuple[int, int, int, int, int, int]:
    return time.gmtime(max(EPOCH, 315532800))[:6]


def _settings(config_settings: Optional[Mapping[str, Any]]) -> Tuple[Optional[Path], Optional[str]]:
    settings = dict(config_settings or {})
    program = settings.get("program")
    platform = settings.get("platform")
    if (program is None) != (platform is None):
        raise ValueError("a wheel that carries the program needs both 'program' and 'platform'")
    if platform is not None and not re.fullmatch(r"manylinux_\d+_\d+_(x86_64|aarch64)", platform):
        raise ValueError(f"not a manylinux platform tag of this package: {platform}")
    return (Path(program) if program else None), platform


def _build(wheel_directory: str, config_settings: Optional[Mapping[str, Any]], editable: bool) -> str:
    project = _project()
    program, platform = _settings(config_settings)
    name, version = _distribution(project), project["version"]
    tag = f"py3-none-{platform or 'any'}"
    dist_info = f"{name}-{version}.dist-info"
    filename = f"{name}-{version}-{tag}.whl"
    wheel = _Wheel(Path(wheel_directory) / filename, dist_info)
    if editable:
        wheel.add(f"{PACKAGE}.pth", f"{ROOT / 'src'}\n".encode())
    else:
        for path, file in _sources():
            wheel.add(path, file.read_bytes())
    if program is not None:
        wheel.add(f"{PACKAGE}/_bin/{PROGRAM}", program.read_bytes(), 0o755)
    wheel.add(f"{dist_info}/METADATA", _metadata(project).encode())
    wheel.add(f"{dist_info}/WHEEL", (
        "Wheel-Version: 1.0\n"
        "Generator: notification-actions-linux wheel_backend\n"
        f"Root-Is-Purelib: {'false' if platform else 'true'}\n"
        f"Tag: {tag}\n").encode())
    wheel.add(f"{dist_info}/LICENSE", _license_file().read_bytes())
    wheel.close()
    return filename


# The PEP 517 and PEP 660 hooks.
def get_requires_for_build_wheel(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Mapping[str, Any]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Mapping[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _build(wheel_directory, config_settings, editable=False)


def build_editable(wheel_directory: str, config_settings: Optional[Mapping[str, Any]] = None,
                   metadata_directory: Optional[str] = None) -> str:
    return _build(wheel_directory, config_settings, editable=True)


def build_sdist(sdist_directory: str, config_settings: Optional[Mapping[str, Any]] = None) -> str:
    project = _project()
    base = f"{_distribution(project)}-{project['version']}"
    members: List[Tuple[str, Optional[Path]]] = [("pyproject.toml", ROOT / "pyproject.toml"), (project["readme"], ROOT / project["readme"]),
               ("LICENSE", _license_file()), ("backend/wheel_backend.py", Path(__file__).resolve())]
    members += [(f"src/{path}", file) for path, file in _sources()]
    members.append(("PKG-INFO", None))
    filename = f"{base}.tar.gz"
    with open(Path(sdist_directory) / filename, "wb") as raw, \
            gzip.GzipFile(fileobj=raw, mode="wb", mtime=EPOCH) as compressed, \
            tarfile.open(fileobj=cast(IO[bytes], compressed), mode="w", format=tarfile.PAX_FORMAT) as tar:
        for path, file in sorted(members, key=lambda member: member[0]):
            data = _metadata(project).encode() if file is None else file.read_bytes()
            info = tarfile.TarInfo(f"{base}/{path}")
            info.size, info.mtime, info.mode = len(data), EPOCH, 0o644
            tar.addfile(info, io.BytesIO(data))
    return filename
