#!/usr/bin/env python3
"""Fails when two translation units of a build see asio configured differently.

asio is header-only and takes its configuration decisions (which allocation functions to
use, which standard facilities exist) anew in every unit. Units that decide differently
break the one-definition rule without any compiler or linker noticing: memory allocated by
the inline functions of one unit is freed by those of another. This asks the compiler, for
every C++ unit of the compile database, which configuration macros asio ended with, and
compares the answers.

usage: check_asio_config.py <compile_commands.json> <directory holding asio.hpp>
"""

import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

DEFINE = re.compile(rb"^\s*#\s*define\s+(ASIO_\w+)", re.M)


def macros_defined_elsewhere(asio_dir):
    """Names defined by asio headers other than its configuration header: include guards and
    the traits of single headers, which differ between units by design."""
    config = os.path.join(asio_dir, "asio", "detail", "config.hpp")
    names = set()
    for root, _, files in os.walk(os.path.join(asio_dir, "asio")):
        for name in files:
            path = os.path.join(root, name)
            if path == config:
                continue
            with open(path, "rb") as f:
                names.update(m.decode() for m in DEFINE.findall(f.read()))
    return names


def command_args(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def units_without_asio(build_dir, asio_dir):
    """Objects whose recorded header dependencies (Ninja keeps them) hold no asio header.
    Only a shortcut: a unit not found here is preprocessed and looked at."""
    try:
        run = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True, text=True)
    except OSError:
        return set()
    if run.returncode != 0:
        return set()
    asio_prefix = os.path.join(asio_dir, "asio") + os.sep
    without, current, uses = set(), None, False
    for line in run.stdout.splitlines() + [""]:
        if line and not line[0].isspace():
            current, uses = line.split(": #deps", 1)[0], False
        elif line.strip():
            uses = uses or line.strip().startswith(asio_prefix)
        elif current is not None:
            if not uses:
                without.add(os.path.normpath(os.path.join(build_dir, current)))
            current = None
    return without


def object_path(entry):
    args = command_args(entry)
    for i, arg in enumerate(args[:-1]):
        if arg == "-o":
            return os.path.normpath(os.path.join(entry["directory"], args[i + 1]))
    return None


def preprocess_command(entry):
    args = command_args(entry)
    out, i = [], 0
    while i < len(args):
        arg = args[i]
        if arg == "-Xclang" and args[i + 1 : i + 2] == ["-include-pch"]:
            # clang's compiled header need not exist yet; the header itself stays included.
            i += 4
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
        elif arg in ("-c", "-MD", "-MMD") or arg == entry["file"]:
            i += 1
        else:
            out.append(arg)
            i += 1
    return out + ["-E", "-dM", "-o", "-", entry["file"]]


def asio_macros(entry, ignored):
    """The unit's final asio configuration, or None when the unit does not include asio."""
    run = subprocess.run(preprocess_command(entry), cwd=entry["directory"], capture_output=True, text=True,
                         errors="replace")
    if run.returncode != 0:
        raise RuntimeError(f"{entry['file']}: preprocessing failed:\n{run.stderr}")
    macros = {}
    for line in run.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] == "#define" and parts[1].startswith("ASIO_"):
            name = parts[1].split("(")[0]
            if name not in ignored:
                macros[name] = parts[2] if len(parts) == 3 else ""
    # The configuration header's own include guard tells whether the unit uses asio.
    return macros if "ASIO_DETAIL_CONFIG_HPP" in macros else None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        # The units that build precompiled headers are left out: what such a header holds
        # is looked at in every unit that uses it.
        entries = [e for e in json.load(f)
                   if not e["file"].endswith(".c") and not os.path.basename(e["file"]).startswith("cmake_pch.")]
    ignored = macros_defined_elsewhere(sys.argv[2])
    without = units_without_asio(os.path.dirname(os.path.abspath(sys.argv[1])), sys.argv[2])
    entries = [e for e in entries if object_path(e) not in without]

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        results = list(pool.map(lambda e: (e["file"], asio_macros(e, ignored)), entries))
    units = [(path, macros) for path, macros in results if macros is not None]
    if not units:
        print("no unit of the build includes asio", file=sys.stderr)
        return 1

    groups = {}
    for path, macros in units:
        groups.setdefault(tuple(sorted(macros.items())), []).append(path)
    if len(groups) == 1:
        print(f"{len(units)} units include asio, all configured alike")
        return 0

    # The largest group is taken as the intended configuration; every other is reported
    # with what sets it apart.
    ordered = sorted(groups.items(), key=lambda g: -len(g[1]))
    reference = dict(ordered[0][0])
    print(f"asio is configured {len(groups)} ways; {len(ordered[0][1])} units agree, these do not:")
    for config, paths in ordered[1:]:
        config = dict(config)
        names = sorted(set(reference) | set(config))
        for name in names:
            if reference.get(name) != config.get(name):
                print(f"  {name}: {config.get(name, '(undefined)')} instead of {reference.get(name, '(undefined)')}")
        for path in sorted(paths):
            print(f"    in {path}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
