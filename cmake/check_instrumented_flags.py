#!/usr/bin/env python3
"""Fails when a unit of the instrumented build (QUOR_FUZZ) is compiled otherwise than meant.

Every unit has AddressSanitizer and UndefinedBehaviorSanitizer, none of whose checks is
left out and none of which recovers. What the tests exercise and the fuzzers run (the
libraries, programs, test fixtures and fuzz targets) is compiled at -O1 with the fuzzers'
coverage hooks; the tests' own units (the test programs and their precompiled header) at
-O0 without the hooks, and so is nothing else; the fuzz targets' scaffolding (fuzz/support)
at -O1 without them. Of repeated options the last counts, as it does for the compiler.

usage: check_instrumented_flags.py <compile_commands.json>
"""

import json
import os
import re
import sys

# The test runs from the source tree: nothing is to be cached there.
sys.dont_write_bytecode = True
from check_asio_config import command_args  # noqa: E402

OPTIMISATION = re.compile(r"^-O(\d|s|z|g|fast)?$")
COVERAGE = "fuzzer-no-link"
# The test programs (quor_tests) and the target of their precompiled header.
TEST_TARGET = re.compile(r"^(test_\w+|quor_test_pch)$")
SCAFFOLDING_TARGET = "quor_fuzz_support"


def target_of(args):
    """The CMake target an object belongs to: its folder <target>.dir."""
    output = args[args.index("-o") + 1] if "-o" in args else ""
    for part in output.split("/"):
        if part.endswith(".dir"):
            return part[: -len(".dir")]
    return ""


def problems(args):
    """What is wrong with one unit's options, in words."""
    level = None
    sanitizers = set()
    narrowed = []
    recovery = None
    for arg in args:
        if OPTIMISATION.match(arg):
            level = arg
        elif arg.startswith("-fsanitize="):
            sanitizers.update(arg.split("=", 1)[1].split(","))
        elif arg.startswith("-fno-sanitize="):
            for name in arg.split("=", 1)[1].split(","):
                sanitizers.discard(name)
                if name != COVERAGE:
                    narrowed.append(name)
        elif arg.startswith(("-fsanitize-recover", "-fno-sanitize-recover")):
            recovery = arg

    found = []
    for name in ("address", "undefined"):
        if name not in sanitizers:
            found.append(f"without -fsanitize={name}")
    if narrowed:
        found.append("with -fno-sanitize=" + ",".join(narrowed))
    if recovery != "-fno-sanitize-recover=all":
        found.append("recovering from what a sanitizer finds")

    target = target_of(args)
    if TEST_TARGET.match(target):
        want_level, want_hooks = "-O0", False
    elif target == SCAFFOLDING_TARGET:
        want_level, want_hooks = "-O1", False
    else:
        want_level, want_hooks = "-O1", True
    if level != want_level:
        found.append(f"at {level or 'no -O'} instead of {want_level}")
    if (COVERAGE in sanitizers) != want_hooks:
        found.append("with the coverage hooks" if not want_hooks else "without the coverage hooks")
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        entries = json.load(f)
    bad = 0
    for entry in entries:
        found = problems(command_args(entry))
        if found:
            bad += 1
            print(f"{os.path.relpath(entry['file'])}: " + "; ".join(found))
    if bad:
        print(f"{bad} of {len(entries)} units are compiled otherwise than the instrumented build means")
        return 1
    print(f"{len(entries)} units compiled as the instrumented build means")
    return 0


if __name__ == "__main__":
    sys.exit(main())
