#!/usr/bin/python3
"""Runs inside a terminal emulator as the paste target of the desktop tests: reads every byte the
terminal gives it (raw mode: nothing interpreted), asks the terminal for focus reports, and
appends to FILE one line per event: "ready", "focused", "unfocused" (a terminal that had the focus
before the reports were asked for says nothing: F12, which the tests tap to give the focus, counts
as "focused" too), and after each input
"received <bytes> <control bytes> <text>" where the text shows control bytes as ^X (^V is a paste
key the terminal took as a character)."""
import os
import sys
import termios
import tty

FOCUS_IN, FOCUS_OUT, F12 = b"\x1b[I", b"\x1b[O", b"\x1b[24~"


def shown(data):
    return data.decode("utf-8", "replace").translate({c: "^" + chr(c + 64) for c in range(32)})


def main(path):
    out = open(path, "a", buffering=1)
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    os.write(sys.stdout.fileno(), b"\x1b[?1004h")  # focus in/out reports
    out.write("ready\n")
    received = b""
    pending = b""
    try:
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            pending += chunk
            data = b""
            while pending:
                if any(len(pending) < len(s) and s.startswith(pending) for s in (FOCUS_IN, FOCUS_OUT, F12)):
                    break  # the rest of a focus report or key is still to come
                special = next((s for s in (FOCUS_IN, FOCUS_OUT, F12) if pending.startswith(s)), None)
                if special:
                    out.write("unfocused\n" if special == FOCUS_OUT else "focused\n")
                    pending = pending[len(special):]
                    continue
                data += pending[:1]
                pending = pending[1:]
            if data:
                received += data
                controls = sum(1 for b in received if b < 32)
                out.write(f"received {len(received)} {controls} {shown(received)}\n")
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


if __name__ == "__main__":
    main(sys.argv[1])
