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
    started = time.monotonic()
    compositor = desktop.start("mutter", [mutter, "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                          "1280x720", "--wayland-display", desktop.socket], stdin=False)
    desktop.wait_for_socket(compositor, 20)
    log(f"mutter up in {time.monotonic() - started:.2f}s")

    # --- the hotkey: refused, with the reason
    hotkey = desktop.start("hotkey", [args.probe, "hotkey", "RightCommand", "Option"])
    line = hotkey.expect(lambda l: True, 30, "route")
    if not line.startswith("unavailable "):
        raise Fail(f"GNOME 43 has no working desktop shortcuts, yet the route says {line!r}")
    if os.path.exists("/usr/share/xdg-desktop-portal/portals/kde.portal") and "kde portal" not in line:
        raise Fail(f"the refusal does not name the foreign backend: {line!r}")
    log(f"shortcut route refused: {line[len('unavailable '):]}")

    keys = desktop.start("keys", ["/usr/bin/python3", args.helper, "keys"])
    keys.expect(lambda l: l == "ready", 10, "mutter's remote desktop")

    def key(word, *codes):
        for c in codes:
            keys.send(f"{word} {c}")
            keys.expect(lambda l: l == "ok", 5, "key")

    def tap_shift():
        key("down", LEFTSHIFT)
        key("up", LEFTSHIFT)

    # --- the paste
    started = time.monotonic()
    paster = desktop.start("paster", [args.probe, "paste"])
    line = paster.expect(lambda l: l.startswith(("paster", "unavailable")), 15, "paster")
    if not line.startswith("paster remote-desktop portal"):
        raise Fail(f"no remote desktop paster on GNOME: {line}")
    if "Allow remote interaction" not in line:
        raise Fail(f"the paster does not say what the user will be asked: {line!r}")
    consent = desktop.start("consent", ["/usr/bin/python3", args.helper, "consent"], stdin=False)
    # Headless, the dialog draws (and its switch moves) only once a key has given it the focus.
    deadline = time.monotonic() + 40
    while True:
        answer = consent.drain(0.3)
        if answer:
            if answer != ["answered"]:
                raise Fail(f"the consent dialog: {answer}")
            break
        if time.monotonic() > deadline:
            raise Fail("the consent dialog was not answered")
        tap_shift()
    log(f"consent answered {time.monotonic() - started:.2f}s after the paster opened")

    target = desktop.start("target", ["/usr/bin/python3", args.target], env=dict(desktop.env, GDK_BACKEND="wayland"))
    shown = target.expect(lambda l: l.startswith("shown"), 15, "window")
    if "Wayland" not in shown:
        raise Fail(f"the target window is not a Wayland client: {shown}")
    # Headless, a window gets the focus with the first key mutter sees.
    deadline = time.monotonic() + 10
    while not any(l == "focused" for l in target.drain(0.3)):
        if time.monotonic() > deadline:
            raise Fail("the target window never got the focus")
        tap_shift()

    # Twice: the first paste of a session spends GNOME's dropped first key on F24.
    for attempt in (1, 2):
        paste_and_check(paster, target, f"dictated text {attempt}", f"paste {attempt}")


if __name__ == "__main__":
    raise SystemExit(desktops.main("GNOME", "scrivlet-mutter", "mutter", ("--probe", "--target", "--helper"), scenario))
