#!/usr/bin/python3
"""The real program on KDE (KWin) and GNOME (mutter), headless, each with its portals on a private
session bus: the program runs under the compositor's Xwayland, records the private PulseAudio
server's real-time microphone, and must paste the dictated text into a GTK3 window running
natively on Wayland.

  kde    the hotkey through the GlobalShortcuts portal (keys from KWin's fake input): press starts,
         release stops whichever key comes up first, the desktop's repeats start nothing more; the
         text through the data-control clipboard and the RemoteDesktop portal; a clipboard another
         client takes back is never pasted
  gnome  `scrivlet --dictation toggle` (a GNOME custom shortcut) starts and stops; the paste
         through the RemoteDesktop portal once its dialog is answered as a user would
  gnome-refused  the dialog is cancelled: the page and the dictation say so, Ask Again asks anew
Both also paste into terminals (and, with SCRIVLET_PASTE_TABLE=1, more applications).
Both check the routes the log names and print the release-to-text time of each dictation, then
dictate in quick pairs (the next one starting while the last text is on its way): every text lands,
in order, and the window never loses the focus (to the recording panel or anything else)."""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "portal"), os.path.join(HERE, "..")]
import desktops  # noqa: E402
import targets  # noqa: E402
import webdriver  # noqa: E402
from desktops import Fail, log  # noqa: E402

LEFTMETA, LEFTALT, SPACE, LEFTSHIFT = 125, 56, 57, 42
RUNS = 3
RECORDING = "Native audio recording started"
PORTAL_STOP = "🎹 Hotkey release from the desktop route - Stopping recording"


class Program:
    """The real program under the compositor's Xwayland, with the test microphone and the model,
    started by WebKitWebDriver so that its settings page can be read."""

    def __init__(self, desktop, args, x11_file):
        self.desktop = desktop
        self.binary = args.program
        models = os.path.join(desktop.env["XDG_CONFIG_HOME"], "scrivlet", "models")
        os.makedirs(models)
        shutil.copy(args.model, os.path.join(models, "ggml-base.bin"))
        self.log_path = os.path.join(desktop.env["XDG_DATA_HOME"], "com.scrivlet.app", "logs", "scrivlet.log")

        pulse = desktop.start("pulse", [args.pulse_mic])
        line = pulse.expect(lambda l: True, 30, "the test microphone")
        if not line.startswith("ready "):
            desktops.skip("no PulseAudio server could be started")
        deadline = time.monotonic() + 20
        while not os.path.exists(x11_file) or not open(x11_file).read().strip():
            if time.monotonic() > deadline:
                raise Fail("the compositor's Xwayland did not start")
            time.sleep(0.05)
        display, _, xauthority = open(x11_file).read().strip().partition(" ")
        self.env = dict(desktop.env, DISPLAY=display, PULSE_SERVER=line[len("ready "):])
        if xauthority:
            self.env["XAUTHORITY"] = xauthority
        log(f"Xwayland display {display}")
        if not os.path.exists(webdriver.DRIVER):
            desktops.skip("WebKitWebDriver is not installed (scripts/install-deps installs it)")
        try:
            self.session = webdriver.Session(self.binary, self.env)
        except webdriver.WebDriverError as e:
            raise Fail(f"the program did not start: {e}")
        self.pid = self.session.browser_pid()

        desktop.processes.append(self)  # ended with the desktop, whatever happens

    def running(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    def page_shows(self, lines):
        """Waits for the settings page's list of routes to show each line."""
        script = ("const e = document.getElementById('dictation-routes');"
                  "return e && arguments[0].every(l => e.innerText.includes(l)) && e.innerText;")
        try:
            shown = self.session.wait_for(script, 30, lines)
        except webdriver.WebDriverError as e:
            raise Fail(f"the settings page does not show {lines}: {e}")
        log("settings page: " + " | ".join(shown.split("\n")))
        return shown

    def text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def count(self, what):
        return self.text().count(what)

    def wait_for(self, what, timeout, at_least=1):
        deadline = time.monotonic() + timeout
        while self.count(what) < at_least:
            if not self.running():
                raise Fail(f"the program ended before {what!r}")
            if time.monotonic() > deadline:
                raise Fail(f"no {what!r} in the program's log within {timeout}s")
            time.sleep(0.01)

    def command(self, word):
        return subprocess.run([self.binary, "--dictation", word], env=self.env, capture_output=True,
                              timeout=30).returncode

    def quit(self):
        """Quits as the session ending would; the program must end within 10 s."""
        os.kill(self.pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while self.running() and time.monotonic() < deadline:
            time.sleep(0.05)
        ended = not self.running()
        self.stop()
        if not ended:
            raise Fail("the program did not quit on SIGTERM")

    def stop(self):
        if self.running():
            os.kill(self.pid, signal.SIGKILL)
        self.session.close()


def x11_command(desktop):
    """What the compositor runs once Xwayland is up: a script writing its DISPLAY and XAUTHORITY
    (the file) and then staying while the compositor runs, as a session's programs do (the
    compositors start it in a process group of its own)."""
    path = os.path.join(desktop.tmp, "x11")
    script = os.path.join(desktop.tmp, "report-x11.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\necho "$DISPLAY $XAUTHORITY" > {path}.part && mv {path}.part {path}\n'
                "exec tail -f /dev/null --pid=$PPID\n")
    os.chmod(script, 0o755)
    return path, [script]


def start_target(desktop, args, env=None, kind="Wayland"):
    target = desktop.start(f"target-{kind}", ["/usr/bin/python3", args.target],
                           env=env or dict(desktop.env, GDK_BACKEND="wayland"))
    shown = target.expect(lambda l: l.startswith("shown"), 15, "window")
    if kind not in shown:
        raise Fail(f"the target window is not an {kind} client: {shown}")
    return target


def expect_routes(program, lines):
    log_text = program.text()
    for line in lines:
        if line not in log_text:
            raise Fail(f"missing log line {line!r}")
    for line in log_text.splitlines():
        if any(word in line for word in ("🎹 Hotkey:", "📋 Paste:", "📋 Clipboard:", "Not offered here")):
            log(line.split("] ")[-1])


def dictated(target, program, what, timeout=90):
    """The text the dictation puts into the window (one change of its entry)."""
    try:
        line = target.expect(lambda l: l.startswith("text ") and l != "text ", timeout, f"the dictated text ({what})")
    except Fail:
        log("the program's log ends:\n" + "\n".join(program.text().splitlines()[-40:]))
        raise
    return line[len("text "):]


# Where the program cannot see the focused window, one paste must reach GUI fields and terminals
# alike. These run in every test (foot does not start under KWin headless); SCRIVLET_PASTE_TABLE=1
# adds the rest of the table (slower, and from packages only a measurement needs).
ALWAYS = {"KDE": ("xterm", "xfce4-terminal"), "GNOME": ("foot", "xterm", "xfce4-terminal"),
          "X11": ("xterm", "xfce4-terminal")}
TABLE = ("GTK3 field", "GTK4 field", "Qt field", "Chromium", "Firefox ESR", "foot", "xterm", "xfce4-terminal",
         "Konsole")
WAYLAND_NATIVE = {"xterm": False}  # the others run natively on Wayland where they can


def clipboard_text(desktop, program):
    """What Wayland windows get from the clipboard, where wl-paste can read it (data control)."""
    if not shutil.which("wl-paste"):
        return "(no wl-paste)"
    read = subprocess.run(["wl-paste", "--no-newline"], env=program.env, capture_output=True, timeout=10)
    return read.stdout.decode(errors="replace") if read.returncode == 0 else f"(wl-paste: {read.stderr!r})"


def paste_rows(desktop, program, keys, dictate, desktop_name):
    """Dictates once into each target and checks what arrived: the whole text, no ^V, the focus
    kept. Prints the table's rows; fails when a target of ALWAYS did not get the text."""
    always = ALWAYS[desktop_name]
    names = TABLE if os.environ.get("SCRIVLET_PASTE_TABLE") else always
    if os.environ.get("SCRIVLET_PASTE_ROWS"):  # a measurement of a few rows: names joined by commas
        names = os.environ["SCRIVLET_PASTE_ROWS"].split(",")
    rows, failed = [], []
    for name in names:
        if not targets.installed(name):
            rows.append((name, "not installed"))
            continue
        wayland = WAYLAND_NATIVE.get(name, True) and desktop_name != "X11"
        if name == "foot" and desktop_name == "X11":
            rows.append((name, "Wayland only"))
            continue
        try:
            target = targets.start(desktop, name, program.env, wayland)
        except Fail as e:
            if name in always:
                raise
            rows.append((name, f"did not start here: {e}"))
            continue
        try:
            try:
                target.focus(keys)
            except Fail:
                if name in always:
                    raise
                rows.append((name, "never got the keyboard focus headless: not measured"))
                continue
            written = program.count("📋 Writing to clipboard")
            dictate()
            program.wait_for("📋 Writing to clipboard", 90, written + 1)
            expected = int(program.text().split("📋 Writing to clipboard: ")[-1].split(" chars")[0])
            try:
                text, controls, lost = target.received(30)
            except Fail:
                text, controls, lost = "", 0, False
            # The test model's words can hold broken UTF-8, which terminals turn into U+FFFD (3
            # bytes for each broken sequence of 1 to 4), and control characters, which xterm passes
            # on as they are: the whole text arrived when the lengths agree.
            # (the sink shows each control byte as two characters, ^X).
            whole = abs(len(text.encode()) - controls - expected) <= 3 * text.count("\ufffd")
            if text and whole:
                got = "the text"
            elif controls:
                shown = sorted(set(re.findall(r"\^[@-_]", text)))
                got = f"{' '.join(shown)} ({controls} control bytes)"
            elif not text:
                got = "nothing"
            else:
                got = f"{len(text.encode()) - controls} of {expected} bytes"
                log(f"{name} got {text!r}; the clipboard holds {clipboard_text(desktop, program)!r}")
            if lost:
                got += ", lost the focus"
            hint = program.text().split("📋 Simulating paste")[-1]
            said = "⚠️ panel hint" if "without knowing the window" in hint else "✓"
        finally:
            target.stop()
        rows.append((f"{name} ({'Wayland' if wayland else 'X11'})", f"{got}; program said {said}"))
        if got != "the text":
            said_lines = [l.split("] ")[-1] for l in program.text().splitlines()[-60:]
                          if any(w in l for w in ("Pasting with", "paste keys", "Paste keys", "PRIMARY", "Ctrl+V"))]
            log(f"{name}: the program's paste lines: {said_lines}")
        if name in always and got != "the text":
            failed.append(f"{name}: {got}")
    log(f"{desktop_name} paste table:\n" + "\n".join(f"  {row}: {result}" for row, result in rows))
    if failed:
        raise Fail("not pasted whole: " + "; ".join(failed))


def dictate_by_command(program):
    """One dictation through `scrivlet --dictation toggle`: started, 1.5 s recorded, stopped."""
    recordings = program.count(RECORDING)
    if program.command("toggle") != 0:
        raise Fail("--dictation toggle failed")
    program.wait_for(RECORDING, 10, recordings + 1)
    time.sleep(1.5)
    if program.command("toggle") != 0:
        raise Fail("--dictation toggle failed")


def quick_pairs(target, program, start, stop):
    """Two dictations in a row, the second begun 0.3 s, then 1 s, after the first ended (while its
    text is being transcribed or just pasted): both texts land, in order, and the window keeps
    the focus throughout."""
    for gap in (0.3, 1.0):
        target.send("clear")
        target.drain(0.3)
        pastes = program.count("✓ Paste completed")
        for second in (False, True):
            if second:
                time.sleep(gap)
            start()
            time.sleep(1.2)
            stop()
        program.wait_for("✓ Paste completed", 90, pastes + 2)
        lines = target.drain(1.0)
        if "unfocused" in lines:
            raise Fail(f"the window lost the focus during dictations {gap}s apart: {lines}")
        texts = [l[len("text "):] for l in lines if l.startswith("text ") and l != "text "]
        if len(texts) != 2 or not texts[1].startswith(texts[0]) or len(texts[1]) <= len(texts[0]):
            log("the program's log ends:\n" + "\n".join(program.text().splitlines()[-60:]))
            raise Fail(f"dictations {gap}s apart did not both land in order: {texts}")
        log(f"two dictations {gap}s apart: {len(texts[0])} + {len(texts[1]) - len(texts[0])} chars, in order, "
            "focus kept")


def save_hotkey_on_page(program, description, keys):
    """Saves a hotkey as the page's editor does once keys were captured; the hint it then shows."""
    field = "Alpine.$data(document.getElementById('dictation-hotkey-input'))"
    program.session.execute(f"const e = {field}; e.isRecording = true; e.recordedKeys = arguments[1];"
                            "e.currentHotkey = arguments[0]; e.saveHotkey();", description, keys)
    try:
        return program.session.wait_for(f"const e = {field}; return !e.isRecording && e.hintMessage"
                                        " && e.hintMessage.startsWith('Hotkey saved') && e.hintMessage;", 30)
    except webdriver.WebDriverError as e:
        raise Fail(f"the page did not save the hotkey: {e}")


def report(desktop_name, times):
    log(f"{desktop_name}: release to text {', '.join(f'{t * 1000:.0f}' for t in times)} ms; "
        f"median {statistics.median(times) * 1000:.0f} ms")


def kde(desktop, args):
    x11_file, command = x11_command(desktop)
    desktops.start_kwin(desktop, args.compositor, args.fake_keys, command)
    keys = desktops.KeyInjector(desktop, [os.path.abspath(args.fake_keys)], answers_each_key=False)
    program = Program(desktop, args, x11_file)
    program.wait_for("get_hotkey_description command called", 90)
    expect_routes(program, ["🖥️ Windows run on X11 through Xwayland", "🎹 Hotkey: desktop shortcut (KDE",
                            "📋 Paste: remote-desktop portal", "📋 Clipboard: Wayland data control"])
    shown = program.page_shows(["Hotkey: desktop shortcut (KDE) (Meta+Alt+Space)", "Paste: remote-desktop portal",
                                "Clipboard: Wayland data control"])
    if "command line" in shown:
        raise Fail("the page asks for a command-line shortcut though the desktop's works")
    # KDE keeps its own keys: a hotkey changed on the page reaches X11 windows only, and the page
    # says so, shows the desktop's shortcut still in force and where to change it.
    hint = save_hotkey_on_page(program, "Left Control + Left Shift + Alt + D", ["Left Control", "Left Shift", "Alt", "D"])
    where = "System Settings → Shortcuts → scrivlet_dictation"
    if "Meta+Alt+Space" not in hint or where not in hint:
        raise Fail(f"the page's answer to a new hotkey hides that KDE keeps its own: {hint!r}")
    note = program.session.execute("return document.getElementById('dictation-hotkey-desktop').innerText")
    if "Meta+Alt+Space is in force" not in note or where not in note:
        raise Fail(f"the Keyboard Shortcut group does not show the desktop's shortcut: {note!r}")
    program.page_shows(["Hotkey: desktop shortcut (KDE) (Meta+Alt+Space)", where])
    log(f"hotkey changed on the page: {hint}")

    # An X11 window has the focus: the X11 listener may see the keys as well as the portal, and
    # one hold must still be one recording, its text pasted once.
    x11_target = start_target(desktop, args, dict(program.env, GDK_BACKEND="x11"), "X11")
    desktops.focus(x11_target, keys, LEFTALT)
    keys.press(LEFTMETA, LEFTALT, SPACE)
    program.wait_for(RECORDING, 10)
    time.sleep(1.0)
    keys.release(SPACE, LEFTALT, LEFTMETA)
    text = dictated(x11_target, program, "X11 window")
    if program.count(RECORDING) != 1:
        raise Fail(f"{program.count(RECORDING)} recordings for one hold")
    if [l for l in x11_target.drain(1.0) if l.startswith("text ")]:
        raise Fail("the X11 window got a second text")
    log(f"X11 window: one recording ({program.count('🎹 ✓ Hotkey combo detected')} seen by the X11 listener), "
        f"{len(text)} chars")
    x11_target.stop()
    done = 1

    target = start_target(desktop, args)
    desktops.focus(target, keys, LEFTALT)

    times = []
    orders = ((SPACE, LEFTALT, LEFTMETA), (LEFTMETA, SPACE, LEFTALT))
    for run in range(RUNS):
        first_up = orders[run % 2]
        target.send("clear")
        keys.press(LEFTMETA, LEFTALT, SPACE)
        program.wait_for(RECORDING, 10, done + run + 1)
        time.sleep(1.5)  # KWin repeats its activation meanwhile
        stops = program.count(PORTAL_STOP)
        released = time.monotonic()
        keys.release(first_up[0])
        program.wait_for(PORTAL_STOP, 10, stops + 1)
        keys.release(*first_up[1:])
        text = dictated(target, program, f"hold {run + 1}")
        times.append(time.monotonic() - released)
        log(f"hold {run + 1} ({'Space' if first_up[0] == SPACE else 'Super'} up first): {len(text)} chars")
    if program.count(RECORDING) != done + RUNS:
        raise Fail(f"{program.count(RECORDING) - done} recordings for {RUNS} holds")
    report("KDE", times)
    quick_pairs(target, program, lambda: keys.press(LEFTMETA, LEFTALT, SPACE),
                lambda: keys.release(SPACE, LEFTALT, LEFTMETA))
    target.stop()

    def hold():
        recordings = program.count(RECORDING)
        keys.press(LEFTMETA, LEFTALT, SPACE)
        program.wait_for(RECORDING, 10, recordings + 1)
        time.sleep(1.5)
        keys.release(SPACE, LEFTALT, LEFTMETA)

    paste_rows(desktop, program, keys, hold, "KDE")
    target = start_target(desktop, args)
    desktops.focus(target, keys, LEFTALT)

    # Another client takes the clipboard back at once: what Wayland windows would get is not the
    # dictation, so nothing may be pasted.
    pastes = program.count("📋 Simulating paste")
    keeper = desktop.start("keeper", [args.keeper, "stale secret from another application"])
    keeper.expect(lambda l: l == "ready", 10, "the clipboard keeper")
    target.send("clear")
    target.drain(0.3)
    recordings = program.count(RECORDING)
    keys.press(LEFTMETA, LEFTALT, SPACE)
    program.wait_for(RECORDING, 10, recordings + 1)
    time.sleep(1.5)
    keys.release(SPACE, LEFTALT, LEFTMETA)
    program.wait_for("🔴 Clipboard verification timed out", 90)
    pasted = [l for l in target.drain(1.5) if l.startswith("text ") and l != "text "]
    if pasted or program.count("📋 Simulating paste") != pastes:
        raise Fail(f"a stale clipboard was pasted: {pasted}")
    program.quit()


def gnome(desktop, args):
    x11_file, command = x11_command(desktop)
    desktops.start_mutter(desktop, args.compositor, command)
    keys = desktops.KeyInjector(desktop, ["/usr/bin/python3", args.helper, "keys"], answers_each_key=True)
    program = Program(desktop, args, x11_file)
    desktops.answer_consent(desktop, args.helper, keys, LEFTSHIFT, timeout=60)
    program.wait_for("📋 Clipboard:", 60)
    expect_routes(program, ["🖥️ Windows run on X11 through Xwayland", "Not offered here: GlobalShortcuts portal",
                            "🎹 Hotkey: command line",
                            "📋 Paste: remote-desktop portal"])
    program.page_shows(["Hotkey: command line (scrivlet --dictation toggle)", "Paste: remote-desktop portal",
                        "Not offered: GlobalShortcuts portal"])
    if "🎹 Hotkey: desktop shortcut" in program.text():
        raise Fail("GNOME 43 has no working desktop shortcuts, yet one was installed")
    # The held hotkey works only in X11 windows here: the page promises no more.
    use = program.session.execute("return document.getElementById('dictation-hotkey-use').innerText")
    if "from anywhere" in use or "scrivlet --dictation toggle" not in use:
        raise Fail(f"the Keyboard Shortcut group promises what GNOME 43 does not do: {use!r}")
    log(f"Keyboard Shortcut group: {use}")
    target = start_target(desktop, args)
    desktops.focus(target, keys, LEFTSHIFT)

    times = []
    for run in range(RUNS):
        target.send("clear")
        if program.command("toggle") != 0:
            raise Fail("--dictation toggle failed")
        program.wait_for(RECORDING, 10, run + 1)
        time.sleep(1.5)
        released = time.monotonic()
        if program.command("toggle") != 0:
            raise Fail("--dictation toggle failed")
        text = dictated(target, program, f"toggle {run + 1}")
        times.append(time.monotonic() - released)
        log(f"toggle {run + 1}: {len(text)} chars")
    report("GNOME", times)

    def toggle_once():
        if program.command("toggle") != 0:
            raise Fail("--dictation toggle failed")
    quick_pairs(target, program, toggle_once, toggle_once)
    target.stop()

    paste_rows(desktop, program, keys, lambda: dictate_by_command(program), "GNOME")
    program.quit()


def x11(desktop, args):
    """For the table only: the program on an X11 session (this display, xfwm4), where it knows the
    focused window by its class and presses each one's own keys through XTest."""
    if not os.environ.get("DISPLAY") or not shutil.which("xfwm4"):
        desktops.skip("no X display or no xfwm4")
    for name in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        desktop.env.pop(name, None)
    desktop.env.update(XDG_SESSION_TYPE="x11", XDG_CURRENT_DESKTOP="XFCE", DISPLAY=os.environ["DISPLAY"])
    desktop.start("xfwm4", ["xfwm4", "--compositor=off", "--sm-client-disable"], stdin=False)
    x11_file = os.path.join(desktop.tmp, "x11")
    with open(x11_file, "w") as f:
        f.write(os.environ["DISPLAY"] + " " + os.environ.get("XAUTHORITY", ""))
    keys = desktops.KeyInjector(desktop, ["/usr/bin/python3", os.path.join(HERE, "..", "portal", "x11_keys.py")],
                                answers_each_key=True)
    program = Program(desktop, args, x11_file)
    program.wait_for("📋 Clipboard:", 60)

    paste_rows(desktop, program, keys, lambda: dictate_by_command(program), "X11")
    program.quit()


def gnome_refused(desktop, args):
    """The user presses Cancel in the remote desktop dialog: the settings page says so at once and
    offers to ask again; a dictation opens no dialog, leaves its text on the clipboard and says
    Press Ctrl+V; Ask Again brings the dialog back, and once allowed the paste works."""
    x11_file, command = x11_command(desktop)
    desktops.start_mutter(desktop, args.compositor, command)
    keys = desktops.KeyInjector(desktop, ["/usr/bin/python3", args.helper, "keys"], answers_each_key=True)
    program = Program(desktop, args, x11_file)
    desktops.answer_consent(desktop, args.helper, keys, LEFTSHIFT, timeout=60, answer="refuse")
    program.wait_for("no remote desktop session: remote interaction was refused", 30)
    program.page_shows(["Remote interaction was refused", "Ask Again"])
    asked = program.count("starting a remote desktop session")

    target = start_target(desktop, args)
    desktops.focus(target, keys, LEFTSHIFT)
    if program.command("toggle") != 0:
        raise Fail("--dictation toggle failed")
    program.wait_for(RECORDING, 10)
    time.sleep(1.5)
    if program.command("toggle") != 0:
        raise Fail("--dictation toggle failed")
    program.wait_for("📋 No way to press the paste keys here: Press Ctrl+V to paste", 90)
    pasted = [l for l in target.drain(1.5) if l.startswith("text ") and l != "text "]
    if pasted:
        raise Fail(f"text arrived though the paste was refused: {pasted}")
    if program.count("starting a remote desktop session") != asked:
        raise Fail("the dictation asked the desktop again")
    log("refused: the dictation stayed on the clipboard, no dialog")

    program.session.execute("document.getElementById('ask-paste-permission-again').click()")
    desktops.answer_consent(desktop, args.helper, keys, LEFTSHIFT, timeout=60)
    program.wait_for("remote desktop session /", 30)
    shown = program.page_shows(["Paste: remote-desktop portal"])
    if "refused" in shown:
        raise Fail("the page still says the permission was refused")
    desktops.focus(target, keys, LEFTSHIFT)
    target.send("clear")
    if program.command("toggle") != 0:
        raise Fail("--dictation toggle failed")
    program.wait_for(RECORDING, 10, 2)
    time.sleep(1.5)
    if program.command("toggle") != 0:
        raise Fail("--dictation toggle failed")
    text = dictated(target, program, "after asking again")
    log(f"asked again and allowed: {len(text)} chars pasted")
    program.quit()


if __name__ == "__main__":
    which = sys.argv.pop(1)
    options = ("--program", "--model", "--pulse-mic", "--target")
    if which == "kde":
        raise SystemExit(desktops.main("KDE", "scrivlet-kwin", "kwin_wayland", options + ("--fake-keys", "--keeper"),
                                       lambda d, path, args: kde(d, setattr(args, "compositor", path) or args)))
    if which == "x11":
        raise SystemExit(desktops.main("XFCE", "scrivlet-none", None, options,
                                       lambda d, path, args: x11(d, setattr(args, "compositor", path) or args)))
    scenario = gnome_refused if which == "gnome-refused" else gnome
    raise SystemExit(desktops.main("GNOME", "scrivlet-mutter", "mutter", options + ("--helper",),
                                   lambda d, path, args: scenario(d, setattr(args, "compositor", path) or args)))
