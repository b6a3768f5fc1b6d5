"""Paste targets of the desktop tests: GUI fields of several toolkits and real terminals, each
reporting its keyboard focus and what it received, read through one interface."""
import importlib.util
import os
import shutil
import time

import desktops
from desktops import Fail

HERE = os.path.dirname(os.path.abspath(__file__))
LEFTSHIFT, F12 = 42, 88

FIELDS = {"GTK3 field": "gtk3", "GTK4 field": "gtk4", "Qt field": "qt", "Chromium": "chromium",
          "Firefox ESR": "firefox"}
TERMINALS = {
    "foot": ["foot", "--app-id=scrivlet-foot"],
    "xterm": ["xterm", "-class", "XTerm", "-e"],
    "xfce4-terminal": ["xfce4-terminal", "--disable-server", "-x"],
    "Konsole": ["konsole", "--separate", "--nofork", "-e"],
}


class Target:
    """A started target; its lines are "focused", "unfocused" and what it holds."""

    def __init__(self, name, process, terminal, owner=None):
        self.name, self.process, self.terminal = name, process, terminal
        self.owner = owner  # the terminal emulator, where `process` reads its sink

    def focus(self, keys, timeout=15):
        """Headless, a window gets the keyboard focus with the first key the compositor sees. A
        terminal's sink takes F12 as a sign of the focus (terminals report focus changes only)."""
        code = F12 if self.terminal else LEFTSHIFT
        deadline = time.monotonic() + timeout

        def has_focus():
            self.process.drain(0.3)
            changes = [l for l in self.process.seen if l in ("focused", "unfocused")]
            return changes and changes[-1] == "focused"

        while not has_focus():
            if time.monotonic() > deadline:
                raise Fail(f"{self.name} never got the focus (seen {self.process.seen[-5:]})")
            keys.tap(code)

    def received(self, timeout):
        """(text, control bytes, focus lost meanwhile) once something arrives and stays for 0.5 s."""
        lost = False

        def content(line):
            nonlocal lost
            lost |= line == "unfocused"
            return line.startswith(("text ", "received ")) and line not in ("text ", "received 0 0 ")

        line = self.process.expect(content, timeout, f"text in {self.name}")
        for later in self.process.drain(0.5):
            lost |= later == "unfocused"
            if later.startswith(("text ", "received ")):
                line = later
        if line.startswith("text "):
            return line[len("text "):], 0, lost
        _, _, controls, text = (line.split(" ", 3) + [""])[:4]
        return text, int(controls), lost

    def stop(self):
        self.process.stop()
        if self.owner:
            self.owner.stop()


def installed(name):
    if name in TERMINALS:
        return shutil.which(TERMINALS[name][0]) is not None
    return {"gtk3": True, "gtk4": os.path.exists("/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-4.0.typelib"),
            "qt": importlib.util.find_spec("PyQt5") is not None, "chromium": shutil.which("chromium") is not None,
            "firefox": shutil.which("firefox-esr") is not None}[FIELDS[name]]


def start(desktop, name, env, wayland):
    """Starts `name` with `env` (its DISPLAY for X11 clients); `wayland`: natively on Wayland where
    the program can."""
    env = dict(env, GDK_BACKEND="wayland" if wayland else "x11", QT_QPA_PLATFORM="wayland" if wayland else "xcb")
    tag = name.replace(" ", "-")
    if name in TERMINALS:
        sink = os.path.join(desktop.tmp, f"{tag}.sink")
        open(sink, "w").close()
        terminal = desktop.start(tag, TERMINALS[name] + ["/usr/bin/python3", os.path.join(HERE, "terminal_sink.py"),
                                                         sink], env=env, stdin=False)
        lines = desktop.start(f"{tag}-lines", ["tail", "-n", "+1", "-F", sink], stdin=False)
        target = Target(name, lines, True, terminal)
        try:
            lines.expect(lambda l: l == "ready", 30, f"{name} to start")
        except Fail:
            target.stop()
            raise
        return target
    kind = FIELDS[name]
    script = os.path.join(HERE, "gtk_target.py") if kind == "gtk3" else os.path.join(HERE, "field_target.py")
    process = desktop.start(tag, ["/usr/bin/python3", script] + ([] if kind == "gtk3" else [kind]), env=env)
    process.expect(lambda l: l.startswith("shown"), 40, f"{name} window")
    return Target(name, process, False)
