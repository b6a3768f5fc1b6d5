#!/usr/bin/env python3
"""The tray as desktops have it, with the real program under X: with no tray at all (stock GNOME)
closing the main window quits, saying why; a panel whose StatusNotifier watcher starts after the
program (a login with autostart) still gets its icon; a panel that asks the item for its context
menu gets the menu at the point it gave, whose Quit ends the program."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import webdriver

MENU_AT = (300, 200)


def log_text(env):
    path = os.path.join(env["XDG_DATA_HOME"], "com.scrivlet.app", "logs", "scrivlet.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_until(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def exited(process, timeout=15):
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def start(binary, env, helper):
    program = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helper_env = dict(env, X11_WINDOW_PID=str(program.pid))
    state = webdriver.wait_state(helper, helper_env, "scrivlet", "viewable", timeout=60, title="Scrivlet")
    return program, helper_env, state


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--x11-helper", required=True)
    parser.add_argument("--watcher", required=True)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("SKIP: no DISPLAY (run under xvfb-run)")
        return 77
    check = webdriver.Checks()
    helper = os.path.abspath(args.x11_helper)

    with tempfile.TemporaryDirectory(prefix="scrivlet-tray-", ignore_cleanup_errors=True) as root:
        env = webdriver.isolated_env(root)
        program, helper_env, state = start(args.binary, env, helper)
        watcher = None
        try:
            check("the main window shows", state == "viewable", state)
            subprocess.run([helper, "close", "scrivlet", "Scrivlet"], env=helper_env, capture_output=True, timeout=10)
            code = exited(program)
            check("with no tray, closing the main window quits with status 0", code == 0, code)
            check("the log says why closing quits",
                  "Window close requested - quitting: no tray icon is shown (no StatusNotifier host or system tray)"
                  in log_text(env), log_text(env)[-2000:])

            # The panel comes up after the program.
            program, helper_env, state = start(args.binary, env, helper)
            check("without a watcher the tray starts as a status icon",
                  wait_until(lambda: "showing a GtkStatusIcon instead" in log_text(env).split("quitting: no tray")[-1]),
                  log_text(env)[-2000:])
            watcher = subprocess.Popen([args.watcher], env=env, stdout=subprocess.PIPE, text=True)
            check("the watcher starts", watcher.stdout.readline().strip() == "ready")
            line = watcher.stdout.readline().strip()
            check("the program registers its item with a watcher that appears later",
                  line.startswith("registered org.kde.StatusNotifierItem-"), line)
            item = line.split(" ", 1)[1] if " " in line else ""
            check("the log says the icon moved to the StatusNotifier host",
                  wait_until(lambda: "a StatusNotifier watcher appeared; the tray icon moves there" in log_text(env)),
                  log_text(env)[-2000:])

            subprocess.run([helper, "close", "scrivlet", "Scrivlet"], env=helper_env, capture_output=True, timeout=10)
            state = webdriver.wait_state(helper, helper_env, "scrivlet", "unmapped", title="Scrivlet")
            check("with a tray, closing the main window hides it", state == "unmapped" and program.poll() is None,
                  [state, program.poll()])

            # The panel asks the item for its menu, at a point of its choosing.
            called = subprocess.run(["gdbus", "call", "--session", "--dest", item, "--object-path",
                                     "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.ContextMenu",
                                     str(MENU_AT[0]), str(MENU_AT[1])], env=env, capture_output=True, text=True,
                                    timeout=10)
            check("ContextMenu is answered", called.returncode == 0, called.stderr)
            # The main window is hidden now: the one window shown is the menu (GTK titles it too).
            menu = webdriver.wait_state(helper, helper_env, "scrivlet", "viewable", title="Scrivlet")
            check("ContextMenu shows the menu", menu == "viewable", menu)
            out = subprocess.run([helper, "geometry", "scrivlet", "Scrivlet"], env=helper_env, capture_output=True,
                                 text=True, timeout=10).stdout.split()
            geometry = [int(v) for v in out[:4]] if len(out) >= 4 else None
            check("the menu opens at the point the panel gave",
                  geometry is not None and abs(geometry[0] - MENU_AT[0]) <= 40 and abs(geometry[1] - MENU_AT[1]) <= 40
                  and geometry[2] < 400, out)
            # Quit is the last item.
            subprocess.run([helper, "click", "scrivlet", "Scrivlet", "20", str(geometry[3] - 12 if geometry else 12)],
                           env=helper_env, capture_output=True, timeout=10)
            code = exited(program)
            check("its Quit ends the program with status 0", code == 0 and "Quit menu item clicked" in log_text(env),
                  [code, log_text(env)[-1500:]])
        finally:
            for process in (program, watcher):
                if process and process.poll() is None:
                    process.kill()
                    process.wait()
    if check.failures:
        print(f"{len(check.failures)} check(s) failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
