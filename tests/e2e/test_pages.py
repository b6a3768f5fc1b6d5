#!/usr/bin/env python3
"""The pages in the program's own browser engine (WebKitGTK through WebKitWebDriver), driven with
real X pointer and key events: the hotkey editor's key names, the recording panel's meter and the
program's own question and message boxes."""
import os
import subprocess
import sys
import time

import webdriver

# X key codes of the evdev keymap every X server here uses.
SUPER_L, SUPER_R, ALT_L, ALT_R, CONTROL_L, KEY_A, RETURN, ESCAPE = 133, 134, 64, 108, 37, 38, 36, 9
TITLE = "Scrivlet"  # the program's name: the title of its message boxes


def helper_run(helper, env, *args):
    return subprocess.run([helper, *map(str, args)], env=env, capture_output=True, text=True, timeout=20)


def wait_until(probe, timeout=10):
    deadline = time.monotonic() + timeout
    value = probe()
    while not value and time.monotonic() < deadline:
        time.sleep(0.05)
        value = probe()
    return value


class Desktop:
    """Real pointer clicks and key presses into the program's windows."""

    def __init__(self, session, helper, env):
        self.s, self.helper, self.env = session, helper, env
        self.main_title = session.execute_async(
            "const done = arguments[0];"
            "window.__SCRIVLET__.host.call('window:title').then(done, e => done(''));")

    def click(self, script):
        """Clicks the middle of the element the script returns, as a user would."""
        x, y = self.s.execute("const r = (() => {" + script + "})().getBoundingClientRect();"
                              "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];")
        return self.click_at(x, y)

    def click_at(self, x, y):
        return helper_run(self.helper, self.env, "click", "scrivlet", self.main_title, x, y).returncode == 0

    def keys(self, title, *codes):
        return helper_run(self.helper, self.env, "type", "scrivlet", title, *codes).returncode == 0

    def boxes(self):
        """How many of the program's windows titled with its name are shown."""
        return int(helper_run(self.helper, self.env, "count", "scrivlet", TITLE).stdout.strip() or 0)


BUTTON = "return [...document.querySelectorAll('button')].find(b => b.offsetParent && b.textContent.trim() === {!r});"


def check_hotkey_editor(s, check, desk):
    field = "return document.getElementById('dictation-hotkey-input')"
    s.wait_for(field + ".value !== 'Loading...'")
    got = s.execute(field + ".value")
    check("the default hotkey is named for this keyboard", got == "Right Super + Alt", got)
    check("the field's placeholder uses the same names",
          s.execute(field + ".placeholder") == "Right Super + Alt", s.execute(field + ".placeholder"))

    # [X key events, field shown, key names stored]
    cases = [
        ([f"+{SUPER_R}", f"+{ALT_L}", f"-{ALT_L}", f"-{SUPER_R}"], "Right Super + Alt", ["Right Super", "Alt"]),
        ([f"+{SUPER_L}", f"+{ALT_R}", f"-{ALT_R}", f"-{SUPER_L}"], "Left Super + Alt", ["Left Super", "Alt"]),
        ([f"+{CONTROL_L}", f"+{SUPER_R}", f"+{KEY_A}", f"-{KEY_A}", f"-{SUPER_R}", f"-{CONTROL_L}"],
         "Right Super + Left Control + A", ["Right Super", "Left Control", "A"]),
    ]
    for events, shown, names in cases:
        s.wait_for(BUTTON.format("Change") + ";")
        focused = "return document.activeElement && document.activeElement.id === 'dictation-hotkey-input';"
        check(f"{shown}: Change is clicked", desk.click(BUTTON.format("Change")), "no click")
        if not wait_until(lambda: s.execute(focused), timeout=8):
            # Seen once on a loaded machine: a user then clicks again, into the field or on Change.
            state = s.execute("return [document.hasFocus(), document.activeElement && document.activeElement.tagName,"
                              " Alpine.$data(document.getElementById('dictation-hotkey-input')).isRecording]")
            print("note  the field did not take the focus:", state)
            desk.click(field + ";" if state[2] else BUTTON.format("Change"))
        s.wait_for(focused)
        desk.keys(desk.main_title, *events)
        got = wait_until(lambda: s.execute(field + ".value") == shown and shown, timeout=5) or s.execute(field + ".value")
        check(f"{shown}: the pressed keys are shown", got == shown, got)
        desk.keys(desk.main_title, f"+{RETURN}", f"-{RETURN}")
        want = {"ok": {"description": shown, "keys": names}}
        got = wait_until(lambda: s.invoke("get_hotkey_config") == want and want) or s.invoke("get_hotkey_config")
        check(f"{shown}: Enter saves it in the program", got == want, got)


def check_panel_meter(s, check, helper, env):
    got = s.invoke("show_recording_overlay")
    state = webdriver.wait_state(helper, env, "scrivlet", "viewable", title="Recording")
    check("the panel is shown", got == {"ok": None} and state == "viewable", [got, state])
    s.execute_async("const done = arguments[0];"
                    "window.__SCRIVLET__.event.emit('audio-level', 1.0).then(done, done);")
    main = s.cmd("GET", "/window")
    panel = [h for h in s.cmd("GET", "/window/handles") if h != main]
    check("the panel's page is reachable", len(panel) == 1, panel)
    if len(panel) != 1:
        return
    s.cmd("POST", "/window", {"handle": panel[0]})
    try:
        heights = "return [...document.querySelectorAll('#level-meter .level-bar')].map(b => b.getBoundingClientRect().height);"
        tall = wait_until(lambda: s.execute(heights)[-1] >= 20)
        got = s.execute(heights)
        check("the meter's newest bar rises to the level sent", tall and len(got) == 24 and max(got[:-1]) <= 3, got)
        time.sleep(0.5)
        check("the meter stays still while no level comes", s.execute(heights) == got, s.execute(heights))
    finally:
        s.cmd("POST", "/window", {"handle": main})
    got = s.invoke("hide_recording_overlay")
    check("the panel hides again", got == {"ok": None} and
          webdriver.wait_state(helper, env, "scrivlet", "unmapped", title="Recording") == "unmapped", got)


def check_question_box(s, check, desk):
    models = s.invoke("get_models_directory")["ok"]
    model = os.path.join(models, "ggml-small.bin")
    with open(model, "wb") as f:
        f.write(b"model")
    os.makedirs(os.path.join(models, "ggml-small-encoder.mlmodelc"), exist_ok=True)

    s.execute("[...document.querySelectorAll('.nav-item')].find(b => b.textContent.trim() === 'AI Models').click();")
    row = ("[...document.querySelectorAll('.model-card-row')]"
           ".find(r => r.querySelector('h4').textContent.trim() === 'Whisper Small')")
    remove = f"return {row}.querySelector('.btn-remove');"
    s.wait_for(f"const r = {row}; return !!r && r.querySelector('.btn-remove').offsetParent !== null;")
    before = desk.boxes()

    # Escape (as Cancel) keeps the model; OK removes it.
    for answer, kept in (([f"+{ESCAPE}", f"-{ESCAPE}"], True), ([f"+{RETURN}", f"-{RETURN}"], False)):
        name = "Cancel" if kept else "OK"
        check(f"{name}: Remove is clicked", desk.click(remove), "no click")
        shown = wait_until(lambda: desk.boxes() == before + 1)
        check(f"{name}: the question is shown in a box titled with the program's name", shown, desk.boxes())
        if not shown:
            return
        desk.keys(TITLE, *answer)
        check(f"{name}: the box closes", wait_until(lambda: desk.boxes() == before), desk.boxes())
        gone = wait_until(lambda: not os.path.exists(model), timeout=0.5 if kept else 10)
        check(f"{name}: the model is {'kept' if kept else 'removed'}", bool(gone) != kept, os.listdir(models))

    # alert() shows the same kind of box and lets the page go on at once.
    got = s.execute_async("const done = arguments[0]; const t = performance.now(); alert('Saved');"
                          "done(performance.now() - t);")
    check("alert returns at once", isinstance(got, (int, float)) and got < 1000, got)
    check("alert's box is titled with the program's name", wait_until(lambda: desk.boxes() == before + 1), desk.boxes())
    desk.keys(TITLE, f"+{RETURN}", f"-{RETURN}")
    check("alert's box closes with Enter", wait_until(lambda: desk.boxes() == before), desk.boxes())


def checks_of_pages(s, check, helper, env, binary):
    s.wait_for("return typeof Alpine === 'object' && !!document.getElementById('general-section')")
    desk = Desktop(s, helper, env)
    # A fresh home has no model, so the welcome modal covers the window: Escape puts it away.
    overlay = "const o = document.querySelector('.welcome-modal-overlay'); return !!o && getComputedStyle(o).display "
    s.wait_for(overlay + "!== 'none';")
    desk.click_at(5, 5)  # the keys go to the page the user clicked into
    desk.keys(desk.main_title, f"+{ESCAPE}", f"-{ESCAPE}")
    s.wait_for(overlay + "=== 'none';")
    check_hotkey_editor(s, check, desk)
    check_panel_meter(s, check, helper, env)
    check_question_box(s, check, desk)


if __name__ == "__main__":
    sys.exit(webdriver.run_suite(__doc__, checks_of_pages))
