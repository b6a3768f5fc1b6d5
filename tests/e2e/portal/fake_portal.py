#!/usr/bin/python3
"""A scripted desktop portal for what the desktops here cannot show: GlobalShortcuts as GNOME 48
binds it (nothing known until BindShortcuts, every session), RemoteDesktop version 2 with
restore tokens, a session the desktop closes, consent refused.

Owns org.freedesktop.portal.Desktop on the bus it is started on. Prints every call it gets as
"call METHOD JSON-ARGS"; stdin lines drive it:
  activate | deactivate [SESSION [ID]]   emit Activated / Deactivated (default: the last session, our id)
  close-remote                           close the remote desktop session as a desktop would
  refuse-consent                         answer the next Start with "cancelled"
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
</node>"""
SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session">
  <method name="Close"/><signal name="Closed"><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
PATH = "/org/freedesktop/portal/desktop"

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
sessions = {}  # path -> registration id
state = {"shortcut_session": None, "remote_session": None, "tokens": 0, "refuse": False, "bound": {}}


def say(line):
    print(line, flush=True)


def sender_part(sender):
    return sender[1:].replace(".", "_")


def respond(handle, code, results):
    # After the method has returned, as a desktop does.
    GLib.idle_add(lambda: bus.emit_signal(None, handle, "org.freedesktop.portal.Request", "Response",
                                          GLib.Variant("(ua{sv})", (code, results))) and False)


def new_session(sender, token):
    path = f"{PATH}/session/{sender_part(sender)}/{token}"

    def on_call(conn, sender, path, iface, method, params, invocation):
        say(f"call Session.Close {json.dumps(path)}")
        unregister(path)
        invocation.return_value(None)

    sessions[path] = bus.register_object(path, Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0], on_call,
                                         lambda *a: GLib.Variant("u", 1), None)
    return path


def unregister(path):
    if path in sessions:
        bus.unregister_object(sessions.pop(path))


def shortcut_list(shortcuts):
    return GLib.Variant("a(sa{sv})", [(i, {"description": GLib.Variant("s", d["description"]),
                                           "trigger_description": GLib.Variant("s", d["trigger"])})
                                      for i, d in shortcuts.items()])


def on_method(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    options = args[-1] if method != "NotifyKeyboardKeysym" else args[1]
    say(f"call {iface.rsplit('.', 1)[1]}.{method} {json.dumps(args, default=str)}")
    if method == "NotifyKeyboardKeysym":
        if args[0] != state["remote_session"]:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "no such session")
        else:
            invocation.return_value(None)
        return
    handle = f"{PATH}/request/{sender_part(sender)}/{options['handle_token']}"
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    results = {}
    code = 0
    if method == "CreateSession":
        session = new_session(sender, options["session_handle_token"])
        results["session_handle"] = GLib.Variant("s", session)
        key = "shortcut_session" if iface.endswith("GlobalShortcuts") else "remote_session"
        state[key] = session
        if key == "shortcut_session":
            state["bound"] = {}
    elif method == "ListShortcuts":
        results["shortcuts"] = shortcut_list(state["bound"])
    elif method == "BindShortcuts":
        for shortcut_id, props in args[1]:
            trigger = props.get("preferred_trigger", "")
            state["bound"][shortcut_id] = {"description": props.get("description", ""), "trigger": "Press " + trigger}
        results["shortcuts"] = shortcut_list(state["bound"])
    elif method == "Start":
        if state["refuse"]:
            state["refuse"] = False
            code = 1
        else:
            state["tokens"] += 1
            results["devices"] = GLib.Variant("u", 1)
            results["restore_token"] = GLib.Variant("s", f"token-{state['tokens']}")
    respond(handle, code, results)


def get_property(conn, sender, path, iface, name):
    if name == "AvailableDeviceTypes":
        return GLib.Variant("u", 7)
    return GLib.Variant("u", 2 if iface.endswith("RemoteDesktop") else 1)


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if words and words[0] in ("activate", "deactivate"):
        session = words[1] if len(words) > 1 else state["shortcut_session"]
        shortcut = words[2] if len(words) > 2 else "dictation"
        bus.emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts",
                        "Activated" if words[0] == "activate" else "Deactivated",
                        GLib.Variant("(osta{sv})", (session, shortcut, 0, {})))
    elif words == ["close-remote"]:
        session = state["remote_session"]
        bus.emit_signal(None, session, "org.freedesktop.portal.Session", "Closed", GLib.Variant("(a{sv})", ({},)))
        unregister(session)
        state["remote_session"] = None
    elif words == ["refuse-consent"]:
        state["refuse"] = True
    bus.flush_sync(None)
    say("ok")
    return True


info = Gio.DBusNodeInfo.new_for_xml(XML)
for interface in info.interfaces:
    bus.register_object(PATH, interface, on_method, get_property, None)
loop = GLib.MainLoop()
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: say("ready"), lambda *a: (say("name lost"), loop.quit()))
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
