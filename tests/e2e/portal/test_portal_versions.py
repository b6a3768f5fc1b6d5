#!/usr/bin/python3
"""The portal routes against a scripted portal, for what the desktops installed here cannot
show: GlobalShortcuts as GNOME 48 binds it (BindShortcuts in every session, the trigger from its
answer), and RemoteDesktop version 2 (restore tokens kept in the data folder, readable by the
user only), a session the desktop closes, consent refused. No compositor is needed."""
import json
import os
import stat
import time

import desktops
from desktops import Fail, log

F24, CONTROL_L, V, SHIFT_L, INSERT = 0xFFD5, 0xFFE3, 0x76, 0xFFE1, 0xFF63


def calls(portal, method):
    """The arguments of every call of `method` the portal reported so far (it reports before it answers)."""
    portal.drain(0.2)
    return [json.loads(l.split(" ", 2)[2]) for l in portal.seen if l.startswith(f"call {method} ")]


def command(portal, line):
    portal.send(line)
    portal.expect(lambda l: l == "ok", 5, line)


def scenario(desktop, _, args):
    probe = args.probe
    # A GNOME 48 install: its own backend offers GlobalShortcuts.
    portals = os.path.join(desktop.tmp, "data/xdg-desktop-portal/portals")
    os.makedirs(portals)
    with open(os.path.join(portals, "gnome.portal"), "w") as f:
        f.write("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gnome\n"
                "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;org.freedesktop.impl.portal.RemoteDesktop;\n"
                "UseIn=gnome\n")
    desktop.env["XDG_DATA_DIRS"] = os.path.join(desktop.tmp, "data")
    portal = desktop.start("portal", ["/usr/bin/python3", args.fake])
    portal.expect(lambda l: l == "ready", 10, "the scripted portal")

    # --- GlobalShortcuts, GNOME 48 style
    hotkey = desktop.start("hotkey", [probe, "hotkey", "LeftControl", "LeftShift", "KeyD"])
    line = hotkey.expect(lambda l: l.startswith(("route", "unavailable", "error")), 15, "route")
    if not line.startswith("route"):
        raise Fail(f"no shortcut route: {line}")
    deadline = time.monotonic() + 10
    while not line.startswith("route Press CTRL+SHIFT+d\t"):
        if time.monotonic() > deadline:
            raise Fail(f"the trigger of the bind never showed: {line!r}")
        hotkey.send("info")
        line = hotkey.expect(lambda l: l.startswith("route"), 5, "info")
    created = calls(portal, "GlobalShortcuts.CreateSession")[0][0]
    if created.get("session_handle_token") != "scrivlet_dictation":
        raise Fail(f"the session token is not the fixed one: {created}")
    bound = calls(portal, "GlobalShortcuts.BindShortcuts")
    if len(bound) != 1 or bound[0][1][0][1]["preferred_trigger"] != "CTRL+SHIFT+d":
        raise Fail(f"BindShortcuts: {bound}")
    session = portal.seen and calls(portal, "GlobalShortcuts.ListShortcuts")[0][0]

    for step in ("activate", "activate", "activate", "deactivate", "deactivate",
                 "activate /org/freedesktop/portal/desktop/session/1_99/other", "activate " + session + " other"):
        command(portal, step)
    got = hotkey.drain(0.5)
    if got != ["press", "release"]:
        raise Fail(f"three activations and two deactivations, then others' gave {got}")

    # The user picks other keys in the program: a new session binds them.
    hotkey.send("rebind LeftControl Option KeyR")
    hotkey.expect(lambda l: l == "rebound", 10, "rebind")
    hotkey.send("info")
    hotkey.expect(lambda l: l.startswith("route"), 5, "info")
    bound = calls(portal, "GlobalShortcuts.BindShortcuts")
    if len(bound) != 2 or bound[1][1][0][1]["preferred_trigger"] != "CTRL+ALT+r":
        raise Fail(f"BindShortcuts after the rebind: {bound}")
    if sum(l.startswith("call Session.Close") for l in portal.seen) != 1:
        raise Fail("the old shortcut session was not closed at the rebind")
    command(portal, "activate")
    command(portal, "deactivate")
    if hotkey.drain(0.5) != ["press", "release"]:
        raise Fail("no edges from the rebound shortcut")
    hotkey.stop()
    portal.drain(0.5)
    if sum(l.startswith("call Session.Close") for l in portal.seen) != 2:
        raise Fail("the shortcut session was not closed when the route stopped")

    # --- RemoteDesktop version 2
    token_file = os.path.join(desktop.env["XDG_DATA_HOME"], "com.scrivlet.app", "remote-desktop-token")

    def paste(paster, expect="pasted"):
        paster.send("paste")
        result = paster.expect(lambda l: l.startswith(("pasted", "error")), 15, "paste")
        if not result.startswith(expect):
            raise Fail(f"paste: {result!r}, expected {expect!r}")
        return result

    def keys_of_last_pastes(count):
        notified = calls(portal, "RemoteDesktop.NotifyKeyboardKeysym")
        return [(k[2], k[3]) for k in notified][-count:]

    def stored_token():
        mode = stat.S_IMODE(os.stat(token_file).st_mode)
        if mode & 0o077:
            raise Fail(f"the restore token is readable by others (mode {mode:o})")
        with open(token_file) as f:
            return f.read().strip()

    paster = desktop.start("paster", [probe, "paste"])
    paster.expect(lambda l: l.startswith("paster"), 10, "paster")
    paste(paster)
    selected = calls(portal, "RemoteDesktop.SelectDevices")
    if selected[-1][1].get("persist_mode") != 2 or "restore_token" in selected[-1][1] or selected[-1][1]["types"] != 1:
        raise Fail(f"first SelectDevices: {selected[-1][1]}")
    paste_keys = [(CONTROL_L, 1), (V, 1), (V, 0), (CONTROL_L, 0)]
    first = [k for k in calls(portal, "RemoteDesktop.NotifyKeyboardKeysym")]
    first = [(k[2], k[3]) for k in first]
    if first[:2] != [(F24, 1), (F24, 0)] or first[-4:] != paste_keys or any(s == 1 for _, s in first[2:-4]):
        raise Fail(f"keys of a new session's first paste: {first}")
    if stored_token() != "token-1":
        raise Fail("the restore token was not kept")
    count = len(first)
    paste(paster)
    second = keys_of_last_pastes(len(calls(portal, "RemoteDesktop.NotifyKeyboardKeysym")) - count)
    if (F24, 1) in second or second[-4:] != paste_keys:
        raise Fail(f"keys of a later paste: {second}")

    # The desktop ends the session: the next paste opens another with the kept grant.
    command(portal, "close-remote")
    paste(paster)
    if calls(portal, "RemoteDesktop.SelectDevices")[-1][1].get("restore_token") != "token-1":
        raise Fail("the kept restore token was not offered")
    if stored_token() != "token-2":
        raise Fail("the new restore token was not kept")

    # Consent refused: an error says so, and nothing is typed.
    command(portal, "refuse-consent")
    command(portal, "close-remote")
    before = len(calls(portal, "RemoteDesktop.NotifyKeyboardKeysym"))
    paste(paster, expect="error remote interaction was refused")
    if len(calls(portal, "RemoteDesktop.NotifyKeyboardKeysym")) != before:
        raise Fail("keys were sent without consent")
    # The refusal holds: a later paste asks nobody (the dialog would open over the user's window)
    # until the user asks again.
    starts = len(calls(portal, "RemoteDesktop.Start"))
    paste(paster, expect="error remote interaction was refused")
    paster.send("state")
    paster.expect(lambda l: l == "refused", 5, "the refused state")
    if len(calls(portal, "RemoteDesktop.Start")) != starts:
        raise Fail("a paste after the refusal asked the desktop again")
    paster.send("ask-again")
    paster.expect(lambda l: l == "asked", 5, "ask-again")
    paste(paster)
    if len(calls(portal, "RemoteDesktop.Start")) != starts + 1:
        raise Fail("asking again did not start a new session")
    paster.stop()

    # With the dictation in PRIMARY too, the keys are Shift+Insert (terminals paste PRIMARY).
    paster = desktop.start("paster-primary", [probe, "paste", "--primary"])
    paster.expect(lambda l: l.startswith("paster"), 10, "paster")
    paste(paster, expect="pasted Shift+Insert")
    if keys_of_last_pastes(4) != [(SHIFT_L, 1), (INSERT, 1), (INSERT, 0), (SHIFT_L, 0)]:
        raise Fail(f"keys of a paste with PRIMARY: {keys_of_last_pastes(4)}")
    paster.stop()

    # A new start offers the grant kept by the last one.
    kept = stored_token()
    paster = desktop.start("paster2", [probe, "paste"])
    paster.expect(lambda l: l.startswith("paster"), 10, "paster")
    paste(paster)
    if calls(portal, "RemoteDesktop.SelectDevices")[-1][1].get("restore_token") != kept:
        raise Fail("a new start did not offer the kept restore token")
    log("scripted portal: shortcut bind, edges, restore tokens, closed session and refusal as expected")


if __name__ == "__main__":
    raise SystemExit(desktops.main("GNOME", "unused", None, ("--probe", "--fake"), scenario))
