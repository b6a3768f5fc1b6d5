#!/usr/bin/python3
"""What a GNOME user does in the portal tests, run on the desktop's session bus.

  gnome_helper.py keys       presses keys through mutter's own RemoteDesktop D-Bus API: stdin
                             lines "down CODE" / "up CODE" (evdev codes), answers "ok" to each
  gnome_helper.py consent    answers the portal's remote desktop dialog as a user would, through
                             the accessibility bus: switches on "Allow remote interaction", then
                             presses Share; prints "answered" (or "no dialog", "switch stuck")"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402


def say(line):
    print(line, flush=True)


def keys():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(path, interface, method, params):
        return bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, params, None,
                             Gio.DBusCallFlags.NONE, 5000)

    # mutter's wayland socket comes before its D-Bus names, by seconds on a busy machine.
    deadline = time.monotonic() + 20
    while not bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                            GLib.Variant("(s)", ("org.gnome.Mutter.RemoteDesktop",)), None,
                            Gio.DBusCallFlags.NONE, 5000).unpack()[0]:
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)
    session = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                   None).unpack()[0]
    call(session, "org.gnome.Mutter.RemoteDesktop.Session", "Start", None)
    say("ready")
    for line in sys.stdin:
        word, _, code = line.strip().partition(" ")
        if word in ("down", "up"):
            call(session, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
                 GLib.Variant("(ub)", (int(code), word == "down")))
            say("ok")
    call(session, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", None)


def find(node, role, name, depth=0):
    if depth > 20 or node is None:
        return None
    try:
        if node.get_role_name() == role and name in (node.get_name() or ""):
            return node
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i), role, name, depth + 1)
            if found:
                return found
    except GLib.Error:
        pass  # an application that went away while being walked
    return None


def do_action(node, action):
    for i in range(node.get_n_actions()):
        if node.get_action_name(i) == action:
            return node.do_action(i)
    raise SystemExit(f"{node.get_name()!r} has no action {action!r}")


def consent(timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        dialog = None
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app and app.get_name() == "xdg-desktop-portal-gnome":
                dialog = find(app, "frame", "Remote desktop")
        if dialog:
            switch = find(dialog, "check box", "Allow remote interaction")
            share = find(dialog, "push button", "Share")
            if switch and share:
                # The switch moves with an animation: it is on (and Share usable) only once the
                # dialog draws frames, which headless takes a key to start.
                if not switch.get_state_set().contains(Atspi.StateType.CHECKED):
                    do_action(switch, "toggle")
                    while not share.get_state_set().contains(Atspi.StateType.SENSITIVE):
                        if time.monotonic() > deadline:
                            say("switch stuck")
                            return
                        time.sleep(0.1)
                do_action(share, "click")
                say("answered")
                return
        time.sleep(0.2)
    say("no dialog")


if __name__ == "__main__":
    {"keys": keys, "consent": consent}[sys.argv[1]]()
