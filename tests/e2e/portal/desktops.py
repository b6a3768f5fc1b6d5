"""Headless Wayland desktops on a private session bus, for the portal tests.

Each test runs one compositor with its portals on a bus of its own, under a temporary HOME and
XDG folders (the desktops write their shortcut and permission stores there), and ends every
process it started."""
import argparse
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77


class Fail(Exception):
    pass


def log(message):
    print(f"[{time.monotonic() - START:6.2f}s] {message}", flush=True)


START = time.monotonic()


class Process:
    """A started program whose stdout lines are read on a thread and awaited with timeouts."""

    def __init__(self, name, argv, env, stdin=True, log_path=None):
        self.name = name
        self.lines = queue.Queue()
        self.seen = []
        self.log_file = open(log_path, "w") if log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log_file, text=True, bufsize=1,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, predicate, timeout, what):
        """The first line (from now) for which predicate holds; Fail after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = ""
                if time.monotonic() >= deadline:
                    raise Fail(f"{self.name}: no {what} within {timeout}s (seen {self.seen[-8:]})")
                continue
            if line is None:
                raise Fail(f"{self.name} ended (status {self.proc.wait()}) before {what} (seen {self.seen[-8:]})")
            self.seen.append(line)
            if predicate(line):
                return line

    def drain(self, quiet_for):
        """Every line that arrives until none has for quiet_for seconds."""
        got = []
        while True:
            try:
                line = self.lines.get(timeout=quiet_for)
            except queue.Empty:
                return got
            if line is None:
                return got
            self.seen.append(line)
            got.append(line)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin and self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait()


class Desktop:
    """A temporary home and a private session bus; compositors and clients are added to it."""

    def __init__(self, desktop_name, socket):
        self.tmp = tempfile.mkdtemp(prefix="scrivlet-portal-")
        self.processes = []
        self.socket = socket
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        home = os.path.join(self.tmp, "home")
        for d in ("home", "home/.config", "home/.local/share/applications", "home/.cache"):
            os.makedirs(os.path.join(self.tmp, d), exist_ok=True)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER",
                                 "GDK_BACKEND", "QT_QPA_PLATFORM", "NO_AT_BRIDGE")}
        self.env.update({
            "HOME": home, "XDG_RUNTIME_DIR": runtime, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_CURRENT_DESKTOP": desktop_name, "XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": socket,
            "QT_QPA_PLATFORM": "wayland", "GSETTINGS_BACKEND": "memory",
        })
        # Xwayland needs the X11 socket folder, which a bare container may lack.
        if not os.path.isdir("/tmp/.X11-unix"):
            os.makedirs("/tmp/.X11-unix", exist_ok=True)
            os.chmod("/tmp/.X11-unix", 0o1777)
        # The bus starts the portals with this environment: it points them at our compositor.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
                               env=self.env, stdout=subprocess.PIPE, stderr=self.log("dbus"), text=True,
                               start_new_session=True)
        self.bus = bus
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        if not self.env["DBUS_SESSION_BUS_ADDRESS"]:
            raise Fail("the private session bus did not start")

    def log(self, name):
        return open(os.path.join(self.tmp, name + ".log"), "w")

    def start(self, name, argv, env=None, stdin=True):
        p = Process(name, argv, env or self.env, stdin=stdin, log_path=os.path.join(self.tmp, name + ".log"))
        self.processes.append(p)
        return p

    def wait_for_socket(self, proc, timeout):
        """Waits for the compositor's socket; skips the test when it never comes."""
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], self.socket)
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if proc.proc.poll() is not None or time.monotonic() > deadline:
                self.dump_logs()
                skip(f"{proc.name} did not start on this machine")
            time.sleep(0.05)

    def dump_logs(self):
        for name in sorted(os.listdir(self.tmp)):
            if name.endswith(".log"):
                with open(os.path.join(self.tmp, name), errors="replace") as f:
                    text = f.read()[-3000:]
                if text.strip():
                    print(f"--- {name} (last lines)\n{text}", file=sys.stderr)

    def close(self):
        for p in reversed(self.processes):
            p.stop()
        if self.bus.poll() is None:
            self.bus.terminate()
            try:
                self.bus.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.bus.kill()
                self.bus.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def skip(reason):
    """Skips the test where the machine cannot run the desktop; on CI (CI set), which installs
    everything, that is a failure instead."""
    if os.environ.get("CI"):
        raise Fail(reason)
    print(reason)
    raise SystemExit(SKIP)


def main(desktop_name, socket, compositor, options, scenario):
    """Parses the --options (all required), then runs scenario(desktop, compositor path, args) on
    a fresh desktop and returns the exit status CTest reads: 77 when the compositor is missing.
    `compositor` None: the scenario needs none."""
    ap = argparse.ArgumentParser()
    for option in options:
        ap.add_argument(option, required=True)
    args = ap.parse_args()
    path = shutil.which(compositor) if compositor else None
    desktop = Desktop(desktop_name, socket)
    try:
        if compositor and not path:
            skip(f"{compositor} is not installed (scripts/install-deps installs it)")
        scenario(desktop, path, args)
    except Fail as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        if os.environ.get("SCRIVLET_KEEP_LOGS"):
            desktop.dump_logs()
        desktop.close()
    return 0


def start_kwin(desktop, kwin, fake_keys, command=()):
    """KWin headless with Xwayland, offering its fake input to `fake_keys`; `command` runs once
    Xwayland is up, with its DISPLAY. Returns the compositor once its socket is there."""
    # The packaged binary carries a file capability some sandboxes refuse to exec: run a copy.
    kwin_copy = os.path.join(desktop.tmp, "kwin_wayland")
    shutil.copy(kwin, kwin_copy)
    # KWin offers fake input only to programs a .desktop file names with the interface.
    with open(os.path.join(desktop.env["XDG_DATA_HOME"], "applications", "scrivlet-test-keys.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=scrivlet test keys\nNoDisplay=true\n"
                f"Exec={os.path.abspath(fake_keys)}\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
    env = dict(desktop.env, KWIN_COMPOSE="Q")
    env.pop("QT_QPA_PLATFORM")
    started = time.monotonic()
    compositor = desktop.start("kwin", [kwin_copy, "--virtual", "--xwayland", "--socket", desktop.socket,
                                        "--no-lockscreen", "--width", "1280", "--height", "720", *command],
                               env=env, stdin=False)
    desktop.wait_for_socket(compositor, 20)
    log(f"KWin up in {time.monotonic() - started:.2f}s")
    return compositor


def start_mutter(desktop, mutter, command=()):
    """mutter headless; with `command` also Xwayland, and the command run with its DISPLAY."""
    started = time.monotonic()
    x11 = ["--", *command] if command else ["--no-x11"]
    compositor = desktop.start("mutter", [mutter, "--headless", "--wayland", "--virtual-monitor", "1280x720",
                                          "--wayland-display", desktop.socket, *x11], stdin=False)
    desktop.wait_for_socket(compositor, 20)
    log(f"mutter up in {time.monotonic() - started:.2f}s")
    return compositor


class KeyInjector:
    """Keys through a compositor's test route: a program reading "down CODE" / "up CODE" (evdev
    codes) and "sync", answering "ok"."""

    def __init__(self, desktop, argv, answers_each_key):
        self.process = desktop.start("keys", argv)
        self.process.expect(lambda l: l == "ready", 30, "the key injector")
        self.answers_each_key = answers_each_key

    def _send(self, word, codes):
        for c in codes:
            self.process.send(f"{word} {c}")
            if self.answers_each_key:
                self.process.expect(lambda l: l == "ok", 5, "key")
        if not self.answers_each_key:
            self.process.send("sync")
            self.process.expect(lambda l: l == "ok", 5, "sync")

    def press(self, *codes):
        self._send("down", codes)

    def release(self, *codes):
        self._send("up", codes)

    def tap(self, code):
        self.press(code)
        self.release(code)


def focus(target, keys, code, timeout=10):
    """Headless, a window gets the keyboard focus with the first key the compositor sees."""
    deadline = time.monotonic() + timeout
    while not any(l == "focused" for l in target.drain(0.3)):
        if time.monotonic() > deadline:
            raise Fail("the target window never got the focus")
        keys.tap(code)


def answer_consent(desktop, helper, keys, code, timeout=40, answer="consent"):
    """Answers GNOME's remote desktop dialog as a user would (gnome_helper.py consent, or refuse:
    Cancel)."""
    consent = desktop.start(answer, ["/usr/bin/python3", helper, answer], stdin=False)
    # Headless, the dialog draws (and its switch moves) only once a key has given it the focus.
    deadline = time.monotonic() + timeout
    while True:
        said = consent.drain(0.3)
        if said:
            if said != ["answered" if answer == "consent" else "refused"]:
                raise Fail(f"the consent dialog: {said}")
            return
        if time.monotonic() > deadline:
            raise Fail("the consent dialog was not answered")
        keys.tap(code)


def paste_and_check(paster, target, text, case, before_paste=lambda: None):
    """Puts text on the clipboard from the focused target window, pastes through the probe and
    waits for the text in the window; returns the seconds from the call to the text."""
    target.send("clear")
    target.send("copy " + text)
    target.expect(lambda l: l == "copied", 5, "clipboard")
    before_paste()
    pasted_at = time.monotonic()
    paster.send("paste")
    result = paster.expect(lambda l: l.startswith(("pasted", "error")), 30, "paste")
    if not result.startswith("pasted"):
        raise Fail(f"paste ({case}): {result}")
    target.expect(lambda l: l == "text " + text, 5, f"the pasted text ({case})")
    elapsed = time.monotonic() - pasted_at
    log(f"paste ({case}) arrived {elapsed * 1000:.0f} ms after the call")
    return elapsed
