#!/usr/bin/env python3
"""The hotkey editor in the program's own browser engine (WebKitGTK through WebKitWebDriver) with
real X key events: pressing the current hotkey while the editor captures starts no dictation,
Escape cancels the capture, a modifier let go leaves the combination, and a saved hotkey works
at once and again after a restart."""
import argparse
import os
import sys
import tempfile
import time

import webdriver
from test_pages import ALT_L, ALT_R, BUTTON, CONTROL_L, ESCAPE, RETURN, SUPER_R, Desktop, wait_until

FIELD = "return document.getElementById('dictation-hotkey-input')"
FOCUSED = "return document.activeElement && document.activeElement.id === 'dictation-hotkey-input';"
STARTED = "start_hotkey_recording command called"
SAVED = {"description": "Left Control + Alt", "keys": ["Left Control", "Alt"]}
SHIFT_L, KEY_D = 50, 40


def wait_value(probe, want, timeout=5):
    """The probe's value once it equals `want`, or its last value when the time ran out."""
    wait_until(lambda: probe() == want, timeout=timeout)
    return probe()


def read_log(env):
    try:
        with open(os.path.join(env["XDG_DATA_HOME"], "com.scrivlet.app", "logs", "scrivlet.log"),
                  encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def page_ready(s, desk):
    s.wait_for("return typeof Alpine === 'object' && !!document.getElementById('general-section')")
    s.wait_for(FIELD + ".value !== 'Loading...'")
    # A home without a model shows the welcome modal over the window: Escape puts it away.
    overlay = "const o = document.querySelector('.welcome-modal-overlay'); return !!o && getComputedStyle(o).display "
    if s.execute(overlay + "!== 'none';"):
        desk.click_at(5, 5)
        desk.keys(desk.main_title, f"+{ESCAPE}", f"-{ESCAPE}")
        s.wait_for(overlay + "=== 'none';")


def start_capture(s, desk):
    s.wait_for(BUTTON.format("Change") + ";")
    desk.click(BUTTON.format("Change"))
    if not wait_until(lambda: s.execute(FOCUSED), timeout=8):
        desk.click(FIELD + ";")  # a loaded machine may drop the first focus: the user clicks again
    s.wait_for(FOCUSED)


def dictation_starts(env, check, name, desk, title, *codes):
    """Presses `codes` (a hotkey, pressed then released) and checks that one dictation started."""
    before = read_log(env).count(STARTED)
    desk.keys(title, *codes)
    got = wait_until(lambda: read_log(env).count(STARTED) > before, timeout=15)
    check(name, got, read_log(env)[-3000:])


def first_run(s, check, desk, env):
    page_ready(s, desk)
    got = s.execute(FIELD + ".value")
    check("the page starts from the default hotkey", got == "Right Super + Alt", got)

    # The current hotkey pressed inside the editor is captured as keys, not dictated.
    start_capture(s, desk)
    before = read_log(env).count(STARTED)
    desk.keys(desk.main_title, f"+{SUPER_R}", f"+{ALT_L}", f"-{ALT_L}", f"-{SUPER_R}")
    got = wait_value(lambda: s.execute(FIELD + ".value"), "Right Super + Alt")
    check("the editor shows the pressed hotkey", got == "Right Super + Alt", got)
    ignored = wait_until(lambda: "Hotkey pressed while the settings page records a new combination - ignored"
                         in read_log(env), timeout=5)
    time.sleep(1.0)  # a start would come through the page within this
    check("the hotkey pressed in the editor starts no dictation",
          ignored and read_log(env).count(STARTED) == before, read_log(env)[-3000:])

    # Escape ends the capture: nothing saved, the hotkey in force shown, the hotkey working again.
    desk.keys(desk.main_title, f"+{ESCAPE}", f"-{ESCAPE}")
    got = wait_until(lambda: not s.execute("return Alpine.$data(document.getElementById('dictation-hotkey-input'))"
                                           ".isRecording"), timeout=5)
    check("Escape cancels the capture", got, "still capturing")
    got = wait_value(lambda: s.execute(FIELD + ".value"), "Right Super + Alt")
    check("after Escape the field shows the hotkey in force", got == "Right Super + Alt", got)
    got = s.execute("return document.getElementById('dictation-hotkey-hint').textContent")
    check("after Escape the hint says the capture was cancelled", got == "Recording cancelled", got)
    got = s.invoke("get_hotkey_config")
    check("Escape saves nothing", got == {"ok": {"description": "Right Super + Alt", "keys": ["Right Super", "Alt"]}},
          got)
    dictation_starts(env, check, "after Escape the hotkey dictates again", desk, desk.main_title,
                     f"+{SUPER_R}", f"+{ALT_R}", f"-{ALT_R}", f"-{SUPER_R}")

    # A Shift tapped before the combination is not part of it; the combination stays shown once
    # its keys are let go.
    start_capture(s, desk)
    desk.keys(desk.main_title, f"+{SHIFT_L}", f"-{SHIFT_L}", f"+{CONTROL_L}", f"+{ALT_L}", f"+{KEY_D}")
    got = wait_value(lambda: s.execute(FIELD + ".value"), "Left Control + Alt + D")
    check("a modifier let go is not in the combination", got == "Left Control + Alt + D", got)
    desk.keys(desk.main_title, f"-{KEY_D}", f"-{ALT_L}", f"-{CONTROL_L}")
    time.sleep(0.3)
    got = s.execute(FIELD + ".value")
    check("the combination stays shown once let go", got == "Left Control + Alt + D", got)
    desk.keys(desk.main_title, f"+{ESCAPE}", f"-{ESCAPE}")
    wait_until(lambda: not s.execute("return Alpine.$data(document.getElementById('dictation-hotkey-input'))"
                                     ".isRecording"), timeout=5)

    # A new hotkey, saved with Enter, works at once and the old one no longer does.
    start_capture(s, desk)
    desk.keys(desk.main_title, f"+{CONTROL_L}", f"+{ALT_L}", f"-{ALT_L}", f"-{CONTROL_L}", f"+{RETURN}", f"-{RETURN}")
    got = wait_value(lambda: s.invoke("get_hotkey_config"), {"ok": SAVED})
    check("Enter saves the new hotkey", got == {"ok": SAVED}, got)
    got = s.execute("return document.getElementById('dictation-hotkey-hint').textContent")
    check("the page says it is saved", got.startswith("Hotkey saved!"), got)
    dictation_starts(env, check, "the saved hotkey dictates at once", desk, desk.main_title,
                     f"+{CONTROL_L}", f"+{ALT_L}", f"-{ALT_L}", f"-{CONTROL_L}")


def after_restart(s, check, desk, env):
    page_ready(s, desk)
    got = wait_value(lambda: s.execute(FIELD + ".value"), SAVED["description"], timeout=10)
    check("after a restart the page shows the saved hotkey", got == SAVED["description"], got)
    check("after a restart the log says the saved hotkey was loaded",
          "🎹 Saved hotkey loaded: Left Control + Alt" in read_log(env), read_log(env)[-3000:])
    dictation_starts(env, check, "after a restart the saved hotkey dictates", desk, desk.main_title,
                     f"+{CONTROL_L}", f"+{ALT_L}", f"-{ALT_L}", f"-{CONTROL_L}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--x11-helper", required=True)
    args = parser.parse_args()
    skip = webdriver.needs_display()
    if skip:
        return skip
    checks = webdriver.Checks()
    binary, helper = os.path.abspath(args.binary), os.path.abspath(args.x11_helper)
    with tempfile.TemporaryDirectory(prefix="scrivlet-e2e-", ignore_cleanup_errors=True) as root:
        env = webdriver.isolated_env(root)
        for run in (first_run, after_restart):
            def body(session, program, run=run):
                helper_env = dict(env, X11_WINDOW_PID=str(program or ""))
                run(session, checks, Desktop(session, helper, helper_env), env)
            webdriver.drive_session(binary, env, checks, body)
        webdriver.settle(root)
    print(f"{len(checks.failures)} failure(s)" if checks.failures else "all checks passed")
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
