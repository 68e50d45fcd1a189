#!/usr/bin/python3
"""Asks a window to close as a window manager's close button does: a WM_DELETE_WINDOW client
message. Usage: wm_close.py WINDOW_ID

The connection stays open until the server has handled the request: an X server that finds a
client hung up closes it without reading what it still had to read, so a request written just
before the hang-up is lost whenever the server is slow to read it (a loaded machine). A window
manager keeps its connection, so only a sender like this one meets that."""
import sys

from Xlib import X, display, protocol


def main() -> int:
    d = display.Display()
    window = d.create_resource_object("window", int(sys.argv[1]))
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])
    )
    window.send_event(event, event_mask=X.NoEventMask)
    # A round trip: the answer comes after the server has handled the request above.
    d.sync()
    d.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
