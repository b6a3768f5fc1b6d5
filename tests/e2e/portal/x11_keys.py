#!/usr/bin/python3
"""Keys through the X server's XTEST extension, for the desktop tests on X11: stdin lines
"down CODE" / "up CODE" (evdev codes) and "sync", each answered "ok" once the server has it."""
import ctypes
import sys

xlib = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

display = xlib.XOpenDisplay(None)
if not display:
    raise SystemExit("cannot open the display")
print("ready", flush=True)
for line in sys.stdin:
    word, _, code = line.strip().partition(" ")
    if word in ("down", "up"):
        xtst.XTestFakeKeyEvent(display, int(code) + 8, word == "down", 0)  # X key codes are evdev + 8
    xlib.XSync(display, 0)
    print("ok", flush=True)
