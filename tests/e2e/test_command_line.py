#!/usr/bin/env python3
"""The program's command line, run as a user types it in a terminal: --help and --version answer on
standard output with status 0 and start nothing, so they need no display; an option nobody knows is
refused on standard error with the usage and status 2."""
import argparse
import os
import subprocess
import sys
import tempfile

VERSION_LINE = "Scrivlet {}\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory() as home:
        # No display of any kind and an empty home: a start of the program would fail at once.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")}
        env["HOME"] = home

        def run(*argv):
            return subprocess.run([args.binary, *argv], env=env, capture_output=True, text=True, timeout=20)

        def check(what, ok, detail):
            print(("ok   " if ok else "FAIL ") + what)
            if not ok:
                failures.append(what)
                print("     " + repr(detail))

        version = VERSION_LINE.format(args.version)
        # (arguments, status, standard output, whether standard error holds the usage)
        cases = [
            (["--help"], 0, "usage", False),
            (["-h"], 0, "usage", False),
            (["--version"], 0, version, False),
            (["-V"], 0, version, False),
            (["--display", ":99", "--version"], 0, version, False),  # GTK's own options stay accepted
            (["--bogus"], 2, "", True),
            (["stray"], 2, "", True),
            (["--help", "--bogus"], 0, "usage", False),
        ]
        for argv, status, out, usage_on_stderr in cases:
            got = run(*argv)
            name = " ".join(argv)
            check(f"{name}: status {status}", got.returncode == status, (got.returncode, got.stdout, got.stderr))
            if out == "usage":
                check(f"{name}: the usage on standard output",
                      got.stdout.startswith("Usage: scrivlet") and "--dictation start|stop|toggle" in got.stdout
                      and "--version" in got.stdout, got.stdout)
                check(f"{name}: nothing on standard error", got.stderr == "", got.stderr)
            else:
                check(f"{name}: standard output", got.stdout == out, got.stdout)
            if usage_on_stderr:
                check(f"{name}: the option named and the usage on standard error",
                      f"'{argv[0]}'" in got.stderr and "Usage: scrivlet" in got.stderr, got.stderr)
        check("nothing was written to the home folder", os.listdir(home) == [], os.listdir(home))

    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
