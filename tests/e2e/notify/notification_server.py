#!/usr/bin/env python3
"""A desktop notification service of the tests' own.

Owns org.freedesktop.Notifications on the session bus, as a desktop's notification daemon does,
and appends each Notify call to FILE as one JSON line ({"app", "summary", "body", "urgency"}).
Writes "ready" to FILE.ready once it owns the name. Usage: notification_server.py FILE
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    out = sys.argv[1]
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    last_id = [0]

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, replaces, _icon, summary, body, _actions, hints, _timeout = params.unpack()
            with open(out, "a", encoding="utf-8") as f:
                f.write(json.dumps({"app": app, "replaces": replaces, "summary": summary, "body": body,
                                    "urgency": hints.get("urgency")}) + "\n")
            last_id[0] += 1
            invocation.return_value(GLib.Variant("(u)", (replaces or last_id[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test-notifications", "tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    def on_bus(connection, _name):
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def on_name(_connection, _name):
        with open(out + ".ready", "w", encoding="utf-8") as f:
            f.write("ready\n")

    def on_lost(_connection, _name):
        sys.exit("cannot own org.freedesktop.Notifications")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, on_lost)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
