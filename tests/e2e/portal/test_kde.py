#!/usr/bin/python3
"""The portal routes on KDE: KWin headless with the KDE portal on a private bus.

Hotkey: the program's default hotkey (Right Super + Alt) has no normal key, so the route
proposes Super+Alt+Space; keys pressed through KWin's fake-input protocol must give one press
per hold however long it is held, and one release whichever key comes up first.
Re-assignment: keys the user assigns to the shortcut on the desktop are still the trigger at
the next start.
Paste: Ctrl+V through the RemoteDesktop portal reaches a GTK3 window running natively on
Wayland, also while the hotkey's modifiers are still held."""
import os
import subprocess
import time

import desktops
from desktops import Fail, log, paste_and_check

LEFTMETA, LEFTALT, SPACE, LEFTCTRL, D = 125, 56, 57, 29, 32
# Qt's code for Meta+Ctrl+D, as System Settings stores a shortcut the user assigns.
META_CTRL_D = 0x10000000 | 0x04000000 | 0x44


def scenario(desktop, kwin, args):
    desktops.start_kwin(desktop, kwin, args.fake_keys)
    keys = desktops.KeyInjector(desktop, [os.path.abspath(args.fake_keys)], answers_each_key=False)
    press, release = keys.press, keys.release

    target = desktop.start("target", ["/usr/bin/python3", args.target], env=dict(desktop.env, GDK_BACKEND="wayland"))
    shown = target.expect(lambda l: l.startswith("shown"), 15, "window")
    if "Wayland" not in shown:
        raise Fail(f"the target window is not a Wayland client: {shown}")

    # --- the hotkey
    started = time.monotonic()
    hotkey = desktop.start("hotkey", [args.probe, "hotkey", "RightCommand", "Option"])
    route = hotkey.expect(lambda l: l.startswith(("route", "unavailable", "error")), 30, "route")
    log(f"shortcut route ready in {time.monotonic() - started:.2f}s: {route!r}")
    if not route.startswith("route "):
        raise Fail(f"no shortcut route on KDE: {route}")
    trigger, _, advice = route[len("route "):].partition("\t")
    if trigger != "Meta+Alt+Space":
        raise Fail(f"the desktop reports trigger {trigger!r}, expected the proposed Meta+Alt+Space")
    if "Super+Alt+Space was proposed" not in advice:
        raise Fail(f"the advice does not say the default was proposed: {advice!r}")

    for order, first_up in (("space first", (SPACE, LEFTALT, LEFTMETA)), ("Super first", (LEFTMETA, SPACE, LEFTALT))):
        pressed_at = time.monotonic()
        press(LEFTMETA, LEFTALT, SPACE)
        hotkey.expect(lambda l: l in ("press", "release"), 5, f"press ({order})")
        press_latency = time.monotonic() - pressed_at
        # Held for a second: the desktop repeats its activation meanwhile.
        extra = hotkey.drain(1.0)
        if extra:
            raise Fail(f"signals while held ({order}): {extra}")
        released_at = time.monotonic()
        release(first_up[0])
        line = hotkey.expect(lambda l: True, 5, f"release ({order})")
        if line != "release":
            raise Fail(f"expected release after the first key came up ({order}), got {line!r}")
        release_latency = time.monotonic() - released_at
        release(*first_up[1:])
        extra = hotkey.drain(0.5)
        if extra:
            raise Fail(f"signals after the release ({order}): {extra}")
        log(f"{order}: press {press_latency * 1000:.0f} ms, release {release_latency * 1000:.0f} ms after the key")
    hotkey.stop()

    # The user assigns other keys in System Settings; the next start keeps them.
    subprocess.run(["gdbus", "call", "--session", "-d", "org.kde.kglobalaccel", "-o", "/kglobalaccel", "-m",
                    "org.kde.KGlobalAccel.setForeignShortcut",
                    "['scrivlet_dictation', 'dictation', 'scrivlet_dictation', 'Dictate while held']",
                    f"[{META_CTRL_D}]"], env=desktop.env, check=True, capture_output=True)
    hotkey = desktop.start("hotkey2", [args.probe, "hotkey", "RightCommand", "Option"])
    route = hotkey.expect(lambda l: l.startswith(("route", "unavailable", "error")), 30, "route")
    if not route.startswith("route Meta+Ctrl+D\t"):
        raise Fail(f"the user's keys were not kept across starts: {route!r}")
    press(LEFTMETA, LEFTCTRL, D)
    hotkey.expect(lambda l: l == "press", 5, "press of the user's keys")
    release(D, LEFTCTRL, LEFTMETA)
    hotkey.expect(lambda l: l == "release", 5, "release of the user's keys")
    hotkey.stop()

    # --- the paste
    paster = desktop.start("paster", [args.probe, "paste"])
    line = paster.expect(lambda l: l.startswith(("paster", "unavailable")), 15, "paster")
    if not line.startswith("paster remote-desktop portal"):
        raise Fail(f"no remote desktop paster on KDE: {line}")
    # The window takes the focus with the first key the compositor sees.
    desktops.focus(target, keys, LEFTALT)
    for case, held in (("nothing held", ()), ("Super and Alt still held", (LEFTMETA, LEFTALT))):
        paste_and_check(paster, target, f"dictated text {len(held)}", case, lambda: press(*held))
        release(*held)
    paster.stop()


if __name__ == "__main__":
    raise SystemExit(desktops.main("KDE", "scrivlet-kwin", "kwin_wayland", ("--probe", "--fake-keys", "--target"),
                                   scenario))
