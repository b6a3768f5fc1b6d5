#!/usr/bin/env python3
"""The transcription models page tells the truth, in the program's own WebKitGTK: nothing is
marked active before a model exists, a model file without any Core ML encoder counts as
downloaded on Linux (and the welcome box stays away), removing the active model says what
dictation uses next, the recommended badge draws without an emoji font, and at the window's
800 by 600 minimum the cards keep their text on whole lines."""
import os
import shutil
import subprocess
import sys
import time

import webdriver

CARDS = "[...document.querySelectorAll('.active-model-selector .model-card-row')]"
STATE = ("return " + CARDS + ".map(r => ({name: r.querySelector('h4').textContent,"
         " active: r.querySelector('.active-badge').offsetParent !== null,"
         " download: r.querySelector('.btn-download').offsetParent !== null,"
         " remove: r.querySelector('.btn-remove').offsetParent !== null}));")


def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def open_models_page(s):
    s.wait_for("return document.querySelectorAll('.nav-item').length > 1")
    s.execute("document.querySelectorAll('.nav-item')[1].click();")
    s.wait_for("return " + CARDS + ".length === 3")
    time.sleep(0.5)  # the download checks answer


def checks(s, check, helper, env, binary):
    models = s.invoke("get_models_directory")["ok"]
    open_models_page(s)
    state = s.execute(STATE)
    check("a fresh install marks no model active", not any(c["active"] for c in state), state)
    check("and says no model is downloaded yet",
          s.execute("return document.querySelector('.model-notice').offsetParent !== null"), "notice hidden")
    check("the welcome box is offered", s.execute(
        "return document.querySelector('.welcome-modal-overlay').getBoundingClientRect().width > 0"), "no welcome box")

    # A model file alone, as dictation uses it: downloaded and active, no welcome box.
    os.makedirs(models, exist_ok=True)
    with open(os.path.join(models, "ggml-base.bin"), "wb") as f:
        f.write(b"model")
    s.execute("location.reload();")
    time.sleep(1)
    open_models_page(s)
    state = s.execute(STATE)
    base = next(c for c in state if c["name"] == "Whisper Base")
    check("a model file without a Core ML encoder is downloaded and active",
          base == {"name": "Whisper Base", "active": True, "download": False, "remove": True}, state)
    check("only one model is marked active", sum(c["active"] for c in state) == 1, state)
    check("the welcome box stays away once a model is there", not s.execute(
        "return document.querySelector('.welcome-modal-overlay').getBoundingClientRect().width > 0"), "welcome box shown")
    badges = s.execute("return [...document.querySelectorAll('.recommended-badge')]"
                       ".filter(b => b.offsetParent !== null).map(b => [b.textContent.trim(), !!b.querySelector('svg')]);")
    check("one model is recommended, its badge drawn with the page's icon set", badges == [["Recommended", True]], badges)
    described = s.execute("return " + CARDS + ".filter(r => r.textContent.includes('RECOMMENDED')).length")
    check("no description calls itself recommended", described == 0, described)

    # At the window's smallest size the text keeps whole lines.
    subprocess.run([helper, "resize", "scrivlet", "Scrivlet", "800", "600"], env=env, capture_output=True, timeout=10)
    check("the window is at 800 by 600", wait_until(lambda: s.execute("return window.innerWidth") == 800),
          s.execute("return [window.innerWidth, window.innerHeight]"))
    time.sleep(0.3)
    lines = s.execute("return " + CARDS + ".map(r => { const lh = parseFloat(getComputedStyle("
                      "r.querySelector('.model-card-description')).lineHeight) || 20;"
                      " return [r.querySelector('.model-card-description'), r.querySelector('.model-card-stats')]"
                      ".map(e => Math.round(e.getBoundingClientRect().height / lh)); });")
    check("at 800 by 600 each card's description and figures stay on one line",
          all(d <= 1 and st <= 1 for d, st in lines), lines)

    # Removing the active model says what dictation uses now: here nothing.
    s.execute("window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m));"
              " window.confirm = () => Promise.resolve(true);")
    s.execute(CARDS + ".find(r => r.textContent.includes('Whisper Base')).querySelector('.btn-remove').click();")
    check("the model file is removed", wait_until(lambda: not os.path.exists(os.path.join(models, "ggml-base.bin"))),
          os.listdir(models))
    # The page asks the program which model is active now before it says so.
    wait_until(lambda: s.execute("return window.__alerts.length") > 0)
    alerts = s.execute("return window.__alerts")
    check("removing the last model says to download one",
          alerts == ["You removed the last transcription model. Download a model to dictate again."], alerts)
    state = s.execute(STATE)
    check("after it no model is marked active", not any(c["active"] for c in state), state)

    # Base and Small there, Small active: removing Small makes Base the model of the page, of the
    # setting and of the engine, and Small's file coming back changes none of them.
    fixture = os.path.join(os.path.dirname(__file__), "..", "fixtures", "whisper", "models", "micro-f16.bin")
    for name in ("ggml-base.bin", "ggml-small.bin"):
        shutil.copyfile(fixture, os.path.join(models, name))
    chosen = s.invoke("set_active_whisper_model", {"modelName": "ggml-small.bin"})
    check("Small is made active", chosen == {"ok": None}, chosen)
    s.execute("location.reload();")
    time.sleep(1)
    open_models_page(s)
    s.execute("window.__alerts = []; window.alert = (m) => window.__alerts.push(String(m));"
              " window.confirm = () => Promise.resolve(true);")
    s.execute(CARDS + ".find(r => r.textContent.includes('Whisper Small')).querySelector('.btn-remove').click();")
    check("Small's file is removed", wait_until(lambda: not os.path.exists(os.path.join(models, "ggml-small.bin"))),
          os.listdir(models))
    check("the page says dictation uses Base", wait_until(lambda: len(s.execute("return window.__alerts")) == 1)
          and "Dictation now uses Whisper Base" in s.execute("return window.__alerts")[0],
          s.execute("return window.__alerts"))
    shutil.copyfile(fixture, os.path.join(models, "ggml-small.bin"))
    s.execute("location.reload();")
    time.sleep(1)
    open_models_page(s)
    active = [c["name"] for c in s.execute(STATE) if c["active"]]
    check("with Small's file back the page still marks Base active", active == ["Whisper Base"], active)
    setting = s.invoke("get_active_whisper_model")
    check("and the setting names Base", setting == {"ok": "ggml-base.bin"}, setting)


if __name__ == "__main__":
    sys.exit(webdriver.run_suite(__doc__, checks))
