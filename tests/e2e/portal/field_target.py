#!/usr/bin/python3
"""A one-field window of another toolkit, a paste target of the desktop tests beside
gtk_target.py (GTK3), with the same lines: "shown <display>", "focused", "unfocused",
"text <text>" whenever the text changes; stdin "clear" empties the field.

  field_target.py gtk4       a GTK4 entry
  field_target.py qt         a Qt 5 line edit (PyQt5)
  field_target.py chromium   an <input> in Chromium (its console, read from its log)
  field_target.py firefox    an <input> in Firefox (its console on standard output)
Exits 3 with "missing <what>" when the toolkit or browser is not installed."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading


def say(line):
    print(line, flush=True)


PAGE = """<!doctype html><title>scrivlet paste target</title>
<input id="f" autofocus style="width:90%;font-size:20px"
 oninput="console.log('SCRIVLET text ' + this.value)" onfocus="console.log('SCRIVLET focused')"
 onblur="console.log('SCRIVLET unfocused')">"""


def gtk4():
    os.environ.setdefault("GSK_RENDERER", "cairo")  # no GPU on the test machines
    import gi
    try:
        gi.require_version("Gtk", "4.0")
    except ValueError:
        say("missing GTK4 introspection data")
        raise SystemExit(3)
    from gi.repository import GLib, Gtk
    loop = GLib.MainLoop()
    window = Gtk.Window(title="scrivlet paste target")
    window.set_default_size(400, 120)
    entry = Gtk.Entry()
    window.set_child(entry)
    entry.connect("changed", lambda e: say("text " + e.get_text()))
    focus = Gtk.EventControllerFocus()
    focus.connect("enter", lambda *a: say("focused"))
    focus.connect("leave", lambda *a: say("unfocused"))
    entry.add_controller(focus)
    window.connect("close-request", lambda *a: loop.quit() or False)

    def on_stdin(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        if line.strip() == "clear":
            entry.set_text("")
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    window.present()
    from gi.repository import Gdk
    say("shown " + type(Gdk.Display.get_default()).__name__)
    loop.run()


def qt():
    try:
        from PyQt5.QtCore import QSocketNotifier
        from PyQt5.QtWidgets import QApplication, QLineEdit
    except ImportError:
        say("missing PyQt5")
        raise SystemExit(3)
    app = QApplication(sys.argv)
    field = QLineEdit()
    field.setWindowTitle("scrivlet paste target")
    field.resize(400, 60)
    field.textChanged.connect(lambda t: say("text " + t))
    app.focusChanged.connect(lambda old, new: say("focused" if new is field else "unfocused"))
    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)

    def on_stdin():
        line = sys.stdin.readline()
        if not line:
            app.quit()
        elif line.strip() == "clear":
            field.clear()

    notifier.activated.connect(on_stdin)
    field.show()
    say("shown " + app.platformName())
    app.exec_()


def browser(kind):
    program = shutil.which("chromium" if kind == "chromium" else "firefox-esr") or shutil.which(kind)
    if not program:
        say(f"missing {kind}")
        raise SystemExit(3)
    tmp = tempfile.mkdtemp(prefix="scrivlet-browser-")
    page = os.path.join(tmp, "field.html")
    with open(page, "w") as f:
        f.write(PAGE)
    wayland = bool(os.environ.get("WAYLAND_DISPLAY")) and os.environ.get("GDK_BACKEND") != "x11"
    if kind == "chromium":
        argv = [program, "--no-sandbox", "--no-first-run", "--disable-gpu", f"--user-data-dir={tmp}/profile",
                "--enable-logging=stderr", "--v=0", f"--ozone-platform={'wayland' if wayland else 'x11'}",
                f"--app=file://{page}"]
        env = dict(os.environ)
    else:
        profile = os.path.join(tmp, "profile")
        os.makedirs(profile)
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write('user_pref("devtools.console.stdout.content", true);\n'
                    'user_pref("browser.shell.checkDefaultBrowser", false);\n')
        argv = [program, "--new-instance", "--no-remote", "--profile", profile, f"file://{page}"]
        env = dict(os.environ, MOZ_ENABLE_WAYLAND="1" if wayland else "0")
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, errors="replace")
    say("shown " + ("Wayland" if wayland else "X11"))
    threading.Thread(target=lambda: (sys.stdin.read(), proc.terminate()), daemon=True).start()
    for line in proc.stdout:
        found = re.search(r'SCRIVLET (focused|unfocused|text .*?)"?(?:, source: .*)?$', line.rstrip("\n"))
        if found:
            line = found.group(1)
            if kind == "firefox":  # its console escapes what is not ASCII, JavaScript's way
                line = re.sub(r"\\u([0-9A-Fa-f]{4})|\\x([0-9A-Fa-f]{2})|\\(.)",
                              lambda m: chr(int(m.group(1) or m.group(2), 16)) if m.group(3) is None else m.group(3),
                              line).encode("utf-16", "surrogatepass").decode("utf-16", "replace")
            say(line)
    proc.wait()
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    which = sys.argv[1]
    {"gtk4": gtk4, "qt": qt}.get(which, lambda: browser(which))()
