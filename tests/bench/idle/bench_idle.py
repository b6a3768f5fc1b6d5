#!/usr/bin/env python3
"""Idle footprint of the real program: proportional memory (PSS) of the program and every
process it starts (WebKit's web and network processes), its threads, and its CPU use while it
waits. Runs the program on a private Xvfb with a private D-Bus session, in a temporary HOME,
once with no model and once with a model preloaded as ggml-base.bin. Prints figures; checks
nothing. "Unshared" is PSS with each page shared only among the program's own processes, as if
nothing else on the machine used its libraries or the C library (reading page frames needs root).

  python3 bench_idle.py --binary build/src/program/scrivlet [--model MODEL]

For the base model's figures give a model of base size: the engine's memory grows with the
model's dimensions. The `bench_idle` build target writes one with random weights
(tests/fixtures/whisper/tools/gen_random_whisper.py --state 512 --layers 6 --heads 8).
"""
import argparse
import array
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def start_x_server():
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                               "-noreset"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    return server, ":" + number.decode().strip()


def start_session_bus(env):
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return bus, bus.stdout.readline().strip()


def process_tree(root):
    """The root process and all its descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(parents.get(pid, []))
    return tree


def figures_of(pid):
    """(name, PSS kB, dirty PSS kB, threads, CPU ticks) of one process, or None once it is gone.
    PSS shares clean library pages among every process mapping them, so it drops while other
    programs using the same libraries (other WebKit processes) run; the dirty part (heaps,
    stacks, relocations) hardly depends on them."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        rollup = {}
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    rollup[parts[0].rstrip(":")] = int(parts[1])
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        threads = int(fields[17])
        return name, rollup["Pss"], rollup["Pss_Dirty"], threads, ticks
    except (OSError, KeyError):
        return None


def resident_pages(pid):
    """Physical page numbers of the process's resident pages (one entry per mapping of a page).
    Reading them needs root; None without."""
    frames = []
    try:
        with open(f"/proc/{pid}/smaps") as smaps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            ranges = []
            for line in smaps:
                head = line.split(None, 1)[0]
                if "-" in head and not head.endswith(":"):
                    ranges.append([int(x, 16) for x in head.split("-")])
                elif head == "Rss:" and line.split()[1] == "0":
                    ranges.pop()
            for low, high in ranges:
                pagemap.seek(low // 4096 * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read((high - low) // 4096 * 8))
                frames.extend(e & ((1 << 55) - 1) for e in entries if e >> 63)
    except OSError:
        return None
    return frames if any(frames) else None


def pss_unshared(pids):
    """PSS as if nothing outside the tree shared its pages: each resident page is shared only among the
    tree's own mappings of it, not with other programs that happen to use the same libraries.
    {pid: kB}, or {} when page frames cannot be read."""
    pages = {pid: resident_pages(pid) for pid in pids}
    if any(frames is None for frames in pages.values()):
        return {}
    mappings = collections.Counter(frame for frames in pages.values() for frame in frames)
    return {pid: sum(4.0 / mappings[frame] for frame in frames) for pid, frames in pages.items()}


def measure(binary, env, settle, window):
    program = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        before = {pid: figures_of(pid) for pid in process_tree(program.pid)}
        start = time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - start
        rows = []
        tree = process_tree(program.pid)
        unshared = pss_unshared(tree)
        for pid in tree:
            now = figures_of(pid)
            if not now:
                continue
            earlier = before.get(pid)
            busy = (now[4] - earlier[4]) if earlier else 0
            rows.append((pid, *now[:4], 100.0 * busy / CLOCK_TICKS / elapsed, unshared.get(pid, 0.0)))
        return rows
    finally:
        program.terminate()
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()


def median_run(binary, env, args):
    """The run whose total PSS is the median of `args.runs` starts, and every run's totals."""
    runs = sorted((measure(binary, env, args.settle, args.window) for _ in range(args.runs)),
                  key=lambda rows: sum(r[2] for r in rows))
    totals = ", ".join(f"{sum(r[2] for r in rows) / 1024:.0f}" for rows in runs)
    return runs[len(runs) // 2], totals


def report(title, runs, model_bytes=0):
    rows, totals = runs
    print(f"\n{title}")
    print(f"  total PSS of each run (MiB): {totals}")
    print(f"  {'process':<22}{'PSS MiB':>9}{'dirty':>10}{'unshared':>10}{'threads':>9}{'CPU %':>8}")
    for _, name, pss, dirty, threads, cpu, unshared in rows:
        print(f"  {name:<22}{pss / 1024:>9.1f}{dirty / 1024:>10.1f}{unshared / 1024:>10.1f}{threads:>9}{cpu:>8.2f}")
    total = sum(r[2] for r in rows) / 1024
    total_unshared = sum(r[6] for r in rows) / 1024
    print(f"  {'total':<22}{total:>9.1f}{sum(r[3] for r in rows) / 1024:>10.1f}{total_unshared:>10.1f}"
          f"{sum(r[4] for r in rows):>9}{sum(r[5] for r in rows):>8.2f}")
    if not total_unshared:
        print("  (unshared: page frames are readable by root only)")
    if model_bytes:
        print(f"  less the model file ({model_bytes / 1048576:.1f} MiB): PSS {total - model_bytes / 1048576:.1f} MiB,"
              f" unshared {total_unshared - model_bytes / 1048576:.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--model", help="a model file preloaded as ggml-base.bin in a second run")
    parser.add_argument("--settle", type=float, default=10.0, help="seconds after the start before measuring")
    parser.add_argument("--window", type=float, default=20.0, help="seconds over which CPU use is measured")
    parser.add_argument("--runs", type=int, default=3, help="starts per case; the run of the median total is shown")
    args = parser.parse_args()
    for tool in ("Xvfb", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} not installed")
            return 77

    server, display = start_x_server()
    try:
        with tempfile.TemporaryDirectory(prefix="scrivlet-idle-", ignore_cleanup_errors=True) as root:
            env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11")
            for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                              ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
                env[name] = os.path.join(root, sub)
                os.makedirs(env[name], exist_ok=True)
            bus, address = start_session_bus(env)
            env["DBUS_SESSION_BUS_ADDRESS"] = address
            try:
                binary = os.path.abspath(args.binary)
                report(f"No model, {args.settle:.0f} s after the start, CPU over the next {args.window:.0f} s:",
                       median_run(binary, env, args))
                if args.model:
                    models = os.path.join(env["XDG_CONFIG_HOME"], "scrivlet", "models")
                    os.makedirs(models, exist_ok=True)
                    shutil.copyfile(args.model, os.path.join(models, "ggml-base.bin"))
                    report(f"With {os.path.basename(args.model)} preloaded as ggml-base.bin:", median_run(binary, env, args),
                           os.path.getsize(args.model))
            finally:
                bus.terminate()
                bus.wait()
    finally:
        server.terminate()
        server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
