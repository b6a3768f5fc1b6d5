#!/usr/bin/python3
"""A GTK3 window with one text entry, the paste target of the desktop tests. Prints "focused"
when the entry gets the keyboard focus, "unfocused" when it loses it, and "text <text>" whenever
the text changes. stdin:
"copy TEXT" puts TEXT on the clipboard (answers "copied"), "clear" empties the entry."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


window = Gtk.Window(title="scrivlet paste target")
window.set_default_size(400, 120)
entry = Gtk.Entry()
window.add(entry)
window.connect("destroy", Gtk.main_quit)
entry.connect("changed", lambda e: say("text " + e.get_text()))
entry.connect("focus-in-event", lambda *a: say("focused") or False)
entry.connect("focus-out-event", lambda *a: say("unfocused") or False)
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        Gtk.main_quit()
        return False
    command, _, arg = line.rstrip("\n").partition(" ")
    if command == "copy":
        clipboard.set_text(arg, -1)
        clipboard.store()
        say("copied")
    elif command == "clear":
        entry.set_text("")
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
window.show_all()
say("shown " + Gdk.Display.get_default().get_name() + " " + type(Gdk.Display.get_default()).__name__)
Gtk.main()
