#!/usr/bin/python3
"""portal_keys: presses real keys through a RemoteDesktop session of its own
on the desktop's portal, as a keyboard would. KWin takes the portal's keys as
a keyboard's, its global shortcuts included, with its normal permission
checks (no consent dialog on KDE 5.27: it only shows a notification).

  portal_keys.py hold CODE MS   press the kernel key CODE, hold it MS ms
                                (the compositor repeats it meanwhile), let go
  portal_keys.py tap CODE...    press and release each key in turn
"""
import sys
import time

from gi.repository import Gio, GLib

SERVICE = "org.freedesktop.portal.Desktop"
OBJECT = "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
KEYBOARD = 1
LIMIT_S = 60


class Portal:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.responses = {}
        self.bus.signal_subscribe(
            SERVICE, "org.freedesktop.portal.Request", "Response", None, None,
            Gio.DBusSignalFlags.NONE, self.on_response)
        self.tokens = 0

    def on_response(self, bus, sender, path, interface, signal, parameters):
        self.responses[path] = parameters.unpack()

    def token(self):
        self.tokens += 1
        return "portal_keys_%d" % self.tokens

    def request(self, method, leading, options):
        options = dict(options)
        options["handle_token"] = GLib.Variant("s", self.token())
        signature = "(" + "".join(v.get_type_string() for v in leading) + "a{sv})"
        reply = self.bus.call_sync(SERVICE, OBJECT, REMOTE, method,
                                   GLib.Variant(signature, tuple(v.unpack() for v in leading) + (options,)),
                                   None, Gio.DBusCallFlags.NONE, LIMIT_S * 1000, None)
        (path,) = reply.unpack()
        end = time.monotonic() + LIMIT_S
        context = GLib.MainContext.default()
        while path not in self.responses and time.monotonic() < end:
            context.iteration(True)
        if path not in self.responses:
            sys.exit("portal_keys: no answer to %s" % method)
        code, results = self.responses.pop(path)
        if code != 0:
            sys.exit("portal_keys: %s answered %d" % (method, code))
        return results

    def keyboard(self):
        created = self.request("CreateSession", [], {"session_handle_token": GLib.Variant("s", self.token())})
        self.session = created["session_handle"]
        self.request("SelectDevices", [GLib.Variant("o", self.session)], {"types": GLib.Variant("u", KEYBOARD)})
        started = self.request("Start", [GLib.Variant("o", self.session), GLib.Variant("s", "")], {})
        if not started.get("devices", 0) & KEYBOARD:
            sys.exit("portal_keys: no keyboard allowed")

    def key(self, code, pressed):
        self.bus.call_sync(SERVICE, OBJECT, REMOTE, "NotifyKeyboardKeycode",
                           GLib.Variant("(oa{sv}iu)", (self.session, {}, code, 1 if pressed else 0)),
                           None, Gio.DBusCallFlags.NONE, LIMIT_S * 1000, None)

    def close(self):
        self.bus.call_sync(SERVICE, self.session, "org.freedesktop.portal.Session", "Close", None, None,
                           Gio.DBusCallFlags.NONE, LIMIT_S * 1000, None)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("hold", "tap"):
        sys.exit(__doc__)
    portal = Portal()
    portal.keyboard()
    if argv[1] == "hold":
        code, ms = int(argv[2]), int(argv[3])
        portal.key(code, True)
        time.sleep(ms / 1000)
        portal.key(code, False)
    else:
        for code in argv[2:]:
            portal.key(int(code), True)
            portal.key(int(code), False)
    portal.close()


if __name__ == "__main__":
    main(sys.argv)
