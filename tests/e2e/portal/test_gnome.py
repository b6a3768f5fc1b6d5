#!/usr/bin/python3
"""The portal routes on GNOME: mutter headless with the GNOME portal on a private bus.

Hotkey: GNOME 43 has no GlobalShortcuts of its own. With the KDE portal backend installed too
(as here), Debian 12's portal falls back to it and advertises the interface, but that backend
needs KWin (under mutter its CreateSession answers "failed"): the route must refuse at once,
with the reason, so the program takes the command-line route.
Paste: the RemoteDesktop portal asks for consent; the test answers the dialog as a user would
(AT-SPI: "Allow remote interaction", then Share), then Ctrl+V through the portal must reach a
GTK3 window running natively on Wayland. Unlike KWin, mutter counts each key per device: a
release through the portal cannot lift a modifier the user still holds, so here the paste
relies on the keys being up by then (the dictation takes longer than letting go of a chord);
the test checks that the portal's releases of keys nobody holds do no harm."""
import os
import time

import desktops
from desktops import Fail, log, paste_and_check

LEFTSHIFT = 42


def scenario(desktop, mutter, args):
    desktops.start_mutter(desktop, mutter)

    # --- the hotkey: refused, with the reason
    hotkey = desktop.start("hotkey", [args.probe, "hotkey", "RightCommand", "Option"])
    line = hotkey.expect(lambda l: True, 30, "route")
    if not line.startswith("unavailable "):
        raise Fail(f"GNOME 43 has no working desktop shortcuts, yet the route says {line!r}")
    if os.path.exists("/usr/share/xdg-desktop-portal/portals/kde.portal") and "kde portal" not in line:
        raise Fail(f"the refusal does not name the foreign backend: {line!r}")
    log(f"shortcut route refused: {line[len('unavailable '):]}")

    keys = desktops.KeyInjector(desktop, ["/usr/bin/python3", args.helper, "keys"], answers_each_key=True)

    # --- the paste
    started = time.monotonic()
    paster = desktop.start("paster", [args.probe, "paste"])
    line = paster.expect(lambda l: l.startswith(("paster", "unavailable")), 15, "paster")
    if not line.startswith("paster remote-desktop portal"):
        raise Fail(f"no remote desktop paster on GNOME: {line}")
    if "Allow remote interaction" not in line:
        raise Fail(f"the paster does not say what the user will be asked: {line!r}")
    desktops.answer_consent(desktop, args.helper, keys, LEFTSHIFT)
    log(f"consent answered {time.monotonic() - started:.2f}s after the paster opened")

    target = desktop.start("target", ["/usr/bin/python3", args.target], env=dict(desktop.env, GDK_BACKEND="wayland"))
    shown = target.expect(lambda l: l.startswith("shown"), 15, "window")
    if "Wayland" not in shown:
        raise Fail(f"the target window is not a Wayland client: {shown}")
    desktops.focus(target, keys, LEFTSHIFT)

    # Twice: the first paste of a session spends GNOME's dropped first key on F24.
    for attempt in (1, 2):
        paste_and_check(paster, target, f"dictated text {attempt}", f"paste {attempt}")


if __name__ == "__main__":
    raise SystemExit(desktops.main("GNOME", "scrivlet-mutter", "mutter", ("--probe", "--target", "--helper"), scenario))
