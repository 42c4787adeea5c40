#!/usr/bin/env python3
"""Checks the layers of src/: every #include runs down (or within a folder), never back up, and
only src/platform/ includes the operating system's own headers.

The order, from the bottom: base, log, then platform and protocol side by side, then device and
files side by side, then daemon on top.  A folder may include its own files and those of any
folder on a lower floor; folders on the same floor do not include each other.  README.md ("How it
works") shows the same table.

Usage: check_layers.py [SOURCE_ROOT]   (exit status 0 when every include keeps the order)
       check_layers.py --self-test     (the check finds planted faults in a scratch tree)
"""
import pathlib
import re
import sys
import tempfile

FLOORS = {
    "base": 1,
    "log": 2,
    "platform": 3,
    "protocol": 3,
    "device": 4,
    "files": 4,
    "daemon": 5,
}

# Headers of POSIX or Linux that only src/platform/ may include.
SYSTEM_HEADER = re.compile(
    r"^(unistd|fcntl|termios|poll|signal|csignal|pthread|dirent|dlfcn|pwd|grp|syslog|"
    r"linux/.*|sys/.*|asm/.*)\.?h?$")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)

# Includes that still run against the order while the restructuring is under way: each entry is
# (file, included header).  The list only shrinks.
KNOWN: set[tuple[str, str]] = set()


def folder_of(path: pathlib.Path, src: pathlib.Path) -> str:
    return path.relative_to(src).parts[0]


def check(root: pathlib.Path) -> list[str]:
    src = root / "src"
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = folder_of(path, src)
        if folder not in FLOORS:
            faults.append(f"{path.relative_to(root)}: folder {folder}/ has no floor in the order")
            continue
        rel = str(path.relative_to(root))
        for kind, header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if (rel, header) in KNOWN:
                continue
            if kind == "<":
                if folder != "platform" and SYSTEM_HEADER.match(header):
                    faults.append(f"{rel}: includes the system header <{header}>; only "
                                  "src/platform/ may")
                continue
            target = header.split("/")[0]
            if target not in FLOORS or target == folder:
                continue
            if FLOORS[target] >= FLOORS[folder]:
                faults.append(f"{rel}: includes {header}, but {folder}/ (floor "
                              f"{FLOORS[folder]}) may not include {target}/ (floor "
                              f"{FLOORS[target]})")
    return faults


def self_test() -> int:
    cases = [
        # (files of a scratch src/, faults expected)
        ({"base/a.h": '#include <string>\n', "daemon/b.cpp": '#include "base/a.h"\n'}, 0),
        ({"base/a.h": '#include "daemon/b.h"\n', "daemon/b.h": ""}, 1),
        ({"device/a.cpp": '#include "files/b.h"\n', "files/b.h": ""}, 1),
        ({"protocol/a.cpp": '#include <unistd.h>\n#include <sys/stat.h>\n'}, 2),
        ({"platform/linux/a.cpp": '#include <termios.h>\n#include "base/b.h"\n',
          "base/b.h": ""}, 0),
        ({"gadgets/a.cpp": ""}, 1),
    ]
    failed = 0
    for files, expected in cases:
        with tempfile.TemporaryDirectory() as scratch:
            root = pathlib.Path(scratch)
            for name, text in files.items():
                path = root / "src" / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            found = check(root)
            if len(found) != expected:
                failed += 1
                print(f"self-test: {sorted(files)}: {len(found)} faults, expected {expected}: "
                      f"{found}")
    return 1 if failed else 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    if not (root / "src").is_dir():
        print(f"check_layers: no src/ in {root}", file=sys.stderr)
        return 2
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
