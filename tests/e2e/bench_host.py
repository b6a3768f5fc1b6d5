#!/usr/bin/env python3
"""Figures of the desktop host: how long until the main window is on screen after start, and
the round trip of a quick command through the page bridge. Prints figures; checks nothing.
Run under X: xvfb-run -a dbus-run-session python3 bench_host.py --binary ... --x11-helper ..."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import webdriver


def window_shown_seconds(binary, helper, env, runs):
    wm_class = os.path.basename(binary)
    figures = []
    for _ in range(runs):
        waiter = subprocess.Popen([helper, "wait-mapped", wm_class, "15000"], env=env, stdout=subprocess.PIPE, text=True)
        assert waiter.stdout.readline().strip() == "ready"
        start = time.monotonic()
        program = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        line = waiter.stdout.readline().strip()
        waiter.wait()
        program.terminate()
        program.wait(10)
        if line:
            figures.append(float(line) - start)
    return figures


# The page clock is coarse (1 ms), so calls are timed in blocks of 100 sequential round trips.
ROUND_TRIPS = """
const done = arguments[arguments.length - 1];
const [command, blocks] = [arguments[0], arguments[1]];
(async () => {
  for (let i = 0; i < 100; i++) await __SCRIVLET__.core.invoke(command, {});
  const perCall = [];
  for (let b = 0; b < blocks; b++) {
    const t = performance.now();
    for (let i = 0; i < 100; i++) await __SCRIVLET__.core.invoke(command, {});
    perCall.push((performance.now() - t) / 100);
  }
  done(perCall);
})().catch(e => done(String(e)));
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--x11-helper", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--blocks", type=int, default=30)
    args = parser.parse_args()
    if webdriver.needs_display():
        return 77
    binary, helper = os.path.abspath(args.binary), os.path.abspath(args.x11_helper)
    with tempfile.TemporaryDirectory(prefix="scrivlet-bench-", ignore_cleanup_errors=True) as root:
        env = webdriver.isolated_env(root)
        shown = window_shown_seconds(binary, helper, env, args.runs)
        if shown:
            print(f"main window shown after start: median {statistics.median(shown) * 1000:.1f} ms, "
                  f"min {min(shown) * 1000:.1f} ms, max {max(shown) * 1000:.1f} ms ({len(shown)} runs; target <= 500 ms)")
        else:
            print("main window shown after start: no window seen")

        session = webdriver.Session(binary, env)
        try:
            session.wait_for("return document.readyState === 'complete' && !!window.__SCRIVLET__")
            # A quick command runs on the main thread; a task command on a worker, its answer
            # handed back to the main thread.
            for command in ("get_app_version", "is_hotkey_recording"):
                blocks = session.execute_async(ROUND_TRIPS, command, args.blocks, timeout=120)
                if isinstance(blocks, str):
                    print(f"invoke round trip of {command} failed: {blocks}")
                    return 1
                print(f"invoke round trip of {command}: median {statistics.median(blocks):.3f} ms, "
                      f"best {min(blocks):.3f} ms, worst {max(blocks):.3f} ms per call "
                      f"({len(blocks)} blocks of 100 sequential calls; target < 1 ms)")
        finally:
            session.close()
            webdriver.settle(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
