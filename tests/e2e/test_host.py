#!/usr/bin/env python3
"""End-to-end checks of the real program: commands through the page bridge, the content
security policy of the served pages, the navigation lock, the main window and close-to-hide,
under X via WebKitWebDriver."""
import atexit
import os
import subprocess
import sys
import time

import webdriver


def checks_of_program(s, check, helper, env, binary):
    check("get_app_version answers 0.8.2", s.invoke("get_app_version") == {"ok": "0.8.2"}, s.invoke("get_app_version"))
    for name in ("get_App_version", "get_app_version ", "get_app", "get_active_parakeet_model"):
        got = s.invoke(name)
        check(f"unknown command {name!r} is rejected", got == {"err": f"Command {name} not found"}, got)

    # A missing argument is refused with the table's text; the first registered candidate is used.
    for command, given, missing in (("set_hotkey_config", {"description": "x"}, "keys"),
                                    ("update_tray_icon", {}, "recording"),
                                    ("download_model", {}, "modelName"),
                                    ("load_whisper_model", {}, "modelPath")):
        got = s.invoke(command, given)
        if got == {"err": f"Command {command} not found"}:
            continue
        want = f"invalid args `{missing}` for command `{command}`: command {command} missing required key {missing}"
        check(f"{command} without {missing} is rejected", got == {"err": want}, got)
        break
    else:
        print("note  no command with arguments is registered yet (the host harness test covers it)")

    # The page libraries load from our scheme and the settings view is swapped in.
    got = s.wait_for("return typeof htmx === 'object' && typeof Alpine === 'object' &&"
                     " document.querySelector('#app-container').children.length > 0")
    check("the page libraries load and the settings view is shown", got, got)

    # The page's own hashed inline script ran; an unhashed inline script and an inline event
    # handler are blocked and reported.
    check("the page's hashed inline script ran",
          s.execute("return typeof window.reinitializeLucideIcons === 'function'"), "not defined")
    got = s.execute_async(
        "const done = arguments[0];"
        "window.__cspInline = false; window.__cspHandler = false;"
        "const violations = [];"
        "document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));"
        "const script = document.createElement('script');"
        "script.textContent = 'window.__cspInline = true;';"
        "document.body.appendChild(script);"
        "const img = document.createElement('img');"
        "img.setAttribute('onerror', 'window.__cspHandler = true');"
        "img.src = 'missing-image.png';"
        "document.body.appendChild(img);"
        "setTimeout(() => done({inline: window.__cspInline, handler: window.__cspHandler, violations}), 500);")
    check("an unhashed inline script is blocked", got["inline"] is False, got)
    check("an inline event handler is blocked", got["handler"] is False, got)
    check("the blocks are reported as policy violations", len(got["violations"]) >= 1, got)
    got = s.execute_async("const done = arguments[0];"
                          "fetch('http://127.0.0.1:9/').then(() => done('fetched'), e => done(String(e)));")
    check("a request to another origin is refused", got != "fetched", got)

    # Navigation stays on our own pages.
    s.execute("window.__stay = 1; location.href = 'https://example.com/';")
    time.sleep(0.5)
    got = s.execute("return [location.href, window.__stay]")
    check("navigation to another origin is refused", got == ["app://localhost/index.html", 1], got)
    # The title bar reads the program's name.
    check("the main window is shown, titled Scrivlet",
          webdriver.wait_state(helper, env, "scrivlet", "viewable", title="Scrivlet") == "viewable",
          webdriver.window_state(helper, env, "scrivlet", "Scrivlet"))
    out = subprocess.run([helper, "geometry", "scrivlet", "Scrivlet"], env=env, capture_output=True, text=True, timeout=10).stdout
    x, y, width, height, min_w, min_h, screen_w, screen_h, _ = map(int, out.split())
    check("the main window is 1200 by 800, at least 800 by 600",
          (width, height, min_w, min_h) == (1200, 800, 800, 600), out)
    check("the main window is centred", abs(x - (screen_w - width) // 2) <= 1 and abs(y - (screen_h - height) // 2) <= 1, out)
    panel = webdriver.window_state(helper, env, "scrivlet", "Recording")
    check("the recording panel is built hidden", panel in ("unmapped", "absent"), panel)

    # The panel shows on its own, at the top centre of the screen.
    got = s.invoke("show_recording_overlay")
    panel = webdriver.wait_state(helper, env, "scrivlet", "viewable", title="Recording")
    check("show_recording_overlay shows the panel", got == {"ok": None} and panel == "viewable", [got, panel])
    out = subprocess.run([helper, "geometry", "scrivlet", "Recording"], env=env, capture_output=True, text=True,
                         timeout=10).stdout.split()
    check("the panel is 150 by 40 at the top centre",
          len(out) == 9 and [int(v) for v in out[:4]] == [(int(out[6]) - 150) // 2, 35, 150, 40], out)
    check("the panel never takes the keyboard focus", len(out) == 9 and out[8] == "0", out)
    # Without a compositor (Xvfb) the rounded panel cannot show what is behind it: its corners
    # take the theme's window colour, not black, and differ from the panel's own dark fill.
    # A mapped panel is painted by the web process a moment later (longer on a busy machine):
    # read the pixels until the page's fill is there, for ten seconds at most.
    if len(out) == 9:
        x, y = int(out[0]), int(out[1])
        deadline = time.monotonic() + 10
        while True:
            corner, inside = (subprocess.run([helper, "pixel", str(px), str(py)], env=env, capture_output=True,
                                             text=True, timeout=10).stdout.strip()
                              for px, py in ((x, y), (x + 75, y + 20)))
            if (corner not in ("", "000000") and corner != inside) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        check("the panel's corners show the window colour, not black", corner not in ("", "000000") and corner != inside,
              [corner, inside])
    got = s.invoke("hide_recording_overlay")
    panel = webdriver.wait_state(helper, env, "scrivlet", "unmapped", title="Recording")
    check("hide_recording_overlay hides the panel", got == {"ok": None} and panel == "unmapped", [got, panel])

    # With a tray on the desktop (a panel's watcher, here started after the program), closing the
    # main window hides it; the page and its bridge stay loaded.
    watcher = subprocess.Popen([os.environ["SCRIVLET_SNI_WATCHER"]], env=env, stdout=subprocess.PIPE, text=True)
    atexit.register(watcher.kill)
    registered = [watcher.stdout.readline().strip() for _ in range(2)]
    check("the tray registers with the desktop's watcher", registered[-1].startswith("registered "), registered)
    s.execute("window.__marker = 42;")
    subprocess.run([helper, "close", "scrivlet", "Scrivlet"], env=env, capture_output=True, timeout=10)
    state = webdriver.wait_state(helper, env, "scrivlet", "unmapped", title="Scrivlet")
    check("closing the main window hides it", state == "unmapped", state)
    check("the hidden page stays loaded", s.execute("return window.__marker") == 42, "marker lost")
    check("the hidden page still invokes", s.invoke("get_app_version") == {"ok": "0.8.2"}, "no answer")

    # One instance: a second start shows the running program's window and ends with status 0,
    # without a window of its own.
    second = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = second.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        second.kill()
        out, _ = second.communicate()
    check("a second start ends with status 0", second.returncode == 0, [second.returncode, out[-2000:]])
    state = webdriver.wait_state(helper, env, "scrivlet", "viewable", title="Scrivlet")
    check("a second start shows the running program's window", state == "viewable", state)
    theirs = webdriver.window_state(helper, dict(env, X11_WINDOW_PID=str(second.pid)), "scrivlet")
    check("the second start made no window", theirs == "absent", theirs)
    check("the page lived on through it", s.execute("return window.__marker") == 42, "marker lost")


if __name__ == "__main__":
    sys.exit(webdriver.run_suite(__doc__, checks_of_program))
