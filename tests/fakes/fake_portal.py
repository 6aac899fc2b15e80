#!/usr/bin/python3
"""fake_portal: a stand-in for xdg-desktop-portal's GlobalShortcuts and
RemoteDesktop on a private session bus, for what the real portals cannot show
on a headless machine: a consent dialog that takes seconds, a refusal, the
desktop closing a session, the portal leaving the bus, another client's
signals, and RemoteDesktop version 2 with restore tokens. With --mutter it
stands in for GNOME 48's portal in front of a real mutter: the keysyms go to
mutter's own remote desktop D-Bus API, as xdg-desktop-portal-gnome sends
them once its consent dialog is answered, and arrive in real windows.

It keeps the portal's Request and Session objects and signals as the real one
does. A control interface (test.FakePortal, on the portal object) lets a test fire
shortcuts, close sessions, read what was asked and typed, and quit.

Options:
  --shortcuts-version N   GlobalShortcuts version (0: not offered)
  --remote-version N      RemoteDesktop version (0: not offered)
  --bind-on-create        bind the shortcuts CreateSession brings, and answer
                          BindShortcuts with an empty list (as KDE 5.27 does)
  --consent-delay S       seconds before BindShortcuts and Start answer
  --refuse                the user refuses at Start and BindShortcuts
  --ascii-layout          keysyms outside printable ASCII are dropped
                          silently, as a US layout does on the real portals
  --user-picks TRIGGER    the trigger the user gives, in the desktop's
                          dialog, to a shortcut bound without a preferred one
  --mutter                type through org.gnome.Mutter.RemoteDesktop on the
                          same bus (mutter drops what its layout lacks)
  --held-session-token T  a session named T is still held by the desktop's
                          backend from a portal of before (KDE's backend
                          outlives xdg-desktop-portal): the first
                          CreateSession naming T ends with response 2
"""
import argparse
import itertools
import json
import sys
import time

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "test.FakePortal"
MUTTER = "org.gnome.Mutter.RemoteDesktop"
MUTTER_OBJECT = "/org/gnome/Mutter/RemoteDesktop"
MUTTER_SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
SHIFT_L = 0xFFE1


def sender_element(sender):
    return sender[1:].replace(".", "_")


def plain(value):
    """dbus values to JSON-able Python values."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (int, float)):
        return int(value) if not isinstance(value, float) else float(value)
    return str(value)


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.answer_held_back()
        self.closed = True
        self.remove_from_connection()

    def answer_held_back(self):
        """With AnswerAfterTheLimit: the answer the desktop sent just as the
        client gave up, crossing its Close on the bus."""
        held = getattr(self, "held_back", None)
        if held is not None:
            self.Response(dbus.UInt32(held[0]), dbus.Dictionary(held[1], signature="sv"))

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    def answer(self, code, results, delay=0.0):
        if getattr(self, "late", False):
            self.held_back = (code, results)
            return

        def send():
            if not self.closed:
                self.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
                self.remove_from_connection()
            return False

        if delay > 0:
            GLib.timeout_add(int(delay * 1000), send)
        else:
            GLib.idle_add(send)


class Session(dbus.service.Object):
    def __init__(self, portal, path, kind, owner):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.kind = kind
        self.owner = owner
        self.shortcuts = []
        self.started = False
        self.mutter = None  # mutter's own remote desktop session, with --mutter

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.portal.log("Session.Close", {"session": self.path})
        self.portal.sessions.pop(self.path, None)
        self.stop_mutter()
        self.remove_from_connection()

    def stop_mutter(self):
        mutter, self.mutter = self.mutter, None
        if mutter is not None:
            mutter.Stop(ignore_reply=True)

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, OBJECT)
        self.bus = bus
        self.args = args
        self.sessions = {}
        self.calls = []
        self.keysyms = []
        self.tokens = itertools.count(1)
        self.loop = None

    def log(self, method, options):
        self.calls.append(json.dumps({"method": method, "options": plain(options)}, sort_keys=True))

    def request(self, sender, options):
        token = str(options.get("handle_token", "t%d" % next(self.tokens)))
        request = Request(self.bus, "%s/request/%s/%s" % (OBJECT, sender_element(sender), token))
        request.late, self.next_late = getattr(self, "next_late", False), False
        return request

    def new_session(self, sender, options, kind):
        token = str(options.get("session_handle_token", "s%d" % next(self.tokens)))
        path = "%s/session/%s/%s" % (OBJECT, sender_element(sender), token)
        session = Session(self, path, kind, sender)
        self.sessions[path] = session
        return session

    def session_of(self, path, sender, kind):
        session = self.sessions.get(str(path))
        if session is None or session.owner != sender or session.kind != kind:
            raise dbus.exceptions.DBusException("no such session", name="org.freedesktop.portal.Error.NotFound")
        return session

    # --- properties
    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self.GetAll(interface)
        if name not in props:
            raise dbus.exceptions.DBusException(
                "No such property %s of %s" % (name, interface), name="org.freedesktop.DBus.Error.InvalidArgs"
            )
        return props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == SHORTCUTS and self.args.shortcuts_version > 0:
            return {"version": dbus.UInt32(self.args.shortcuts_version)}
        if interface == REMOTE and self.args.remote_version > 0:
            return {
                "version": dbus.UInt32(self.args.remote_version),
                "AvailableDeviceTypes": dbus.UInt32(7),
            }
        raise dbus.exceptions.DBusException(
            "No such interface %s" % interface, name="org.freedesktop.DBus.Error.InvalidArgs"
        )

    def shortcut_list(self, session):
        return dbus.Array(
            [
                dbus.Struct(
                    (
                        sid,
                        dbus.Dictionary(
                            {
                                "description": props.get("description", ""),
                                "trigger_description": props.get("preferred_trigger", self.args.user_picks),
                            },
                            signature="sv",
                        ),
                    ),
                    signature="sa{sv}",
                )
                for sid, props in session.shortcuts
            ],
            signature="(sa{sv})",
        )

    # --- GlobalShortcuts
    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        if self.args.shortcuts_version == 0:
            raise dbus.exceptions.DBusException("no GlobalShortcuts", name="org.freedesktop.DBus.Error.UnknownMethod")
        self.log("GlobalShortcuts.CreateSession", options)
        request = self.request(sender, options)
        if self.held_over(options):
            request.answer(2, {})
            return request.__dbus_object_path__
        session = self.new_session(sender, options, "shortcuts")
        if self.args.bind_on_create and "shortcuts" in options:
            session.shortcuts = [(str(s), plain(p)) for s, p in options["shortcuts"]]
        request.answer(0, {"session_handle": session.path})
        return request.__dbus_object_path__

    def held_over(self, options):
        """--held-session-token: whether this CreateSession is the first that
        names the held session."""
        token = str(options.get("session_handle_token", ""))
        if not self.args.held_session_token or token != self.args.held_session_token:
            return False
        if getattr(self, "held_ended", False):
            return False
        self.held_ended = True
        return True

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session_path, shortcuts, parent, options, sender=None):
        self.log("GlobalShortcuts.BindShortcuts", {"shortcuts": shortcuts, "options": options})
        session = self.session_of(session_path, sender, "shortcuts")
        request = self.request(sender, options)
        if self.args.refuse:
            request.answer(1, {}, self.args.consent_delay)
        elif self.args.bind_on_create:
            request.answer(0, {"shortcuts": dbus.Array([], signature="(sa{sv})")})
        else:
            session.shortcuts = [(str(s), plain(p)) for s, p in shortcuts]
            request.answer(0, {"shortcuts": self.shortcut_list(session)}, self.args.consent_delay)
        return request.__dbus_object_path__

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session_path, options, sender=None):
        self.log("GlobalShortcuts.ListShortcuts", options)
        session = self.session_of(session_path, sender, "shortcuts")
        request = self.request(sender, options)
        request.answer(0, {"shortcuts": self.shortcut_list(session)})
        return request.__dbus_object_path__

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut, timestamp, options):
        pass

    # --- RemoteDesktop (CreateSession has the same name on both interfaces,
    # so the real portal's single object is kept by dispatching on the
    # interface in the message).
    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_path, options, sender=None):
        self.log("RemoteDesktop.SelectDevices", options)
        self.session_of(session_path, sender, "remote")
        request = self.request(sender, options)
        request.answer(0, {})
        return request.__dbus_object_path__

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_path, parent, options, sender=None):
        self.log("RemoteDesktop.Start", options)
        session = self.session_of(session_path, sender, "remote")
        request = self.request(sender, options)
        if self.args.refuse:
            request.answer(1, {}, self.args.consent_delay)
            return request.__dbus_object_path__
        if self.args.mutter:

            def closed():
                # mutter ended it: the desktop closed the session
                if self.sessions.get(session.path) is session:
                    session.mutter = None
                    self.CloseSession(session.path)

            session.mutter = self.mutter_session(closed)
        session.started = True
        results = {"devices": dbus.UInt32(1), "clipboard_enabled": dbus.Boolean(False)}
        selected = [json.loads(c) for c in self.calls if json.loads(c)["method"] == "RemoteDesktop.SelectDevices"]
        persist = selected[-1]["options"].get("persist_mode", 0) if selected else 0
        if self.args.remote_version >= 2 and persist:
            results["restore_token"] = "token-%d" % next(self.tokens)
        request.answer(0, results, self.args.consent_delay)
        return request.__dbus_object_path__

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="", sender_keyword="sender")
    def NotifyKeyboardKeysym(self, session_path, options, keysym, state, sender=None):
        session = self.session_of(session_path, sender, "remote")
        if not session.started:
            raise dbus.exceptions.DBusException("not started", name="org.freedesktop.portal.Error.Failed")
        if self.args.ascii_layout and not (0x20 <= keysym <= 0x7E or 0xFF00 <= keysym <= 0xFFFF):
            return  # dropped without a word, as the real portals do
        self.keysyms.append((int(keysym), int(state)))
        if session.mutter is not None:
            session.mutter.NotifyKeyboardKeysym(dbus.UInt32(keysym), dbus.Boolean(state != 0))
        self.end_session_after_press(session, state)

    def end_session_after_press(self, session, state):
        """With EndSessionAfterPress: the desktop closes the session right
        after taking a press, so its release is refused."""
        if state == 0 or getattr(self, "presses_left", 0) <= 0:
            return
        self.presses_left -= 1
        if self.presses_left == 0:
            self.CloseSession(session.path)

    # --- mutter behind the portal
    def mutter_session(self, closed=None):
        path = self.bus.get_object(MUTTER, MUTTER_OBJECT).CreateSession(dbus_interface=MUTTER)
        mutter = dbus.Interface(self.bus.get_object(MUTTER, path), MUTTER_SESSION)
        if closed is not None:
            mutter.connect_to_signal("Closed", closed)
        mutter.Start()
        return mutter

    def give_seat_a_keyboard(self):
        """Headless mutter's seat has no keyboard until a virtual device sends
        its first key, and that key reaches no window (seen: the first
        character of each text was lost). A real GNOME session has the
        machine's keyboard: one session that tapped Shift stands for it for
        the life of the portal, before any window of the test opens."""
        self.seat_keyboard = self.mutter_session()
        for state in (True, False):
            self.seat_keyboard.NotifyKeyboardKeysym(dbus.UInt32(SHIFT_L), state)

    # --- the test's control
    @dbus.service.method(CONTROL, in_signature="os", out_signature="")
    def Activate(self, session, shortcut):
        self.Activated(session, shortcut, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="os", out_signature="")
    def Deactivate(self, session, shortcut):
        self.Deactivated(session, shortcut, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="osdd", out_signature="", async_callbacks=("done", "failed"))
    def Hold(self, session, shortcut, seconds, repeat_seconds, done, failed):
        """A key held for `seconds`: Activated at the press, again every
        `repeat_seconds` while held (0: never), Deactivated at the release;
        the call returns after the release."""
        self.Activate(session, shortcut)
        end = GLib.get_monotonic_time() + int(seconds * 1e6)

        def release():
            self.Deactivate(session, shortcut)
            done()
            return False

        def repeat():
            if GLib.get_monotonic_time() + int(repeat_seconds * 1e6) >= end:
                return False
            self.Activate(session, shortcut)
            return True

        if repeat_seconds > 0:
            GLib.timeout_add(int(repeat_seconds * 1000), repeat)
        GLib.timeout_add(int(seconds * 1000), release)

    @dbus.service.method(CONTROL, in_signature="ub", out_signature="")
    def MachineKey(self, keycode, pressed):
        """A key of the machine's keyboard (--mutter), by its kernel code."""
        self.seat_keyboard.NotifyKeyboardKeycode(dbus.UInt32(keycode), dbus.Boolean(pressed))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="ao")
    def Sessions(self, kind):
        return dbus.Array([p for p, s in self.sessions.items() if s.kind == kind], signature="o")

    @dbus.service.method(CONTROL, in_signature="o", out_signature="")
    def CloseSession(self, path):
        session = self.sessions.pop(str(path))
        session.stop_mutter()
        session.Closed(dbus.Dictionary({}, signature="sv"))
        session.remove_from_connection()

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Calls(self):
        return dbus.Array(self.calls, signature="s")

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(iu)")
    def Keysyms(self):
        return dbus.Array([dbus.Struct(k, signature="iu") for k in self.keysyms], signature="(iu)")

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def EndSessionAfterPress(self, count):
        """The desktop closes the typing session right after the `count`-th
        key press it takes from now (the press is typed, its release is not)."""
        self.presses_left = int(count)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def AnswerAfterTheLimit(self):
        """The next request is answered only once its client has given up
        waiting and closes it: the answer comes after the client's time
        limit, whatever that is."""
        self.next_late = True

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Quit(self):
        GLib.idle_add(self.loop.quit)


class Dispatching(Portal):
    """One object with both interfaces' CreateSession, told apart by the
    interface the caller named, as on the real portal."""

    def _message_cb(self, connection, message):
        if message.get_member() == "CreateSession" and message.get_interface() == REMOTE:
            args = message.get_args_list()
            sender = message.get_sender()
            try:
                path = self.remote_create_session(args[0], sender)
                reply = dbus.lowlevel.MethodReturnMessage(message)
                reply.append(dbus.ObjectPath(path), signature="o")
            except dbus.exceptions.DBusException as e:
                reply = dbus.lowlevel.ErrorMessage(message, e.get_dbus_name(), e.get_dbus_message())
            connection.send_message(reply)
            return
        super()._message_cb(connection, message)

    def remote_create_session(self, options, sender):
        if self.args.remote_version == 0:
            raise dbus.exceptions.DBusException("no RemoteDesktop", name="org.freedesktop.DBus.Error.UnknownMethod")
        self.log("RemoteDesktop.CreateSession", options)
        request = self.request(sender, options)
        session = self.new_session(sender, options, "remote")
        request.answer(0, {"session_handle": session.path})
        return request.__dbus_object_path__


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shortcuts-version", type=int, default=1)
    parser.add_argument("--remote-version", type=int, default=2)
    parser.add_argument("--bind-on-create", action="store_true")
    parser.add_argument("--consent-delay", type=float, default=0.0)
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--ascii-layout", action="store_true")
    parser.add_argument("--user-picks", default="")
    parser.add_argument("--mutter", action="store_true")
    parser.add_argument("--held-session-token", default="")
    args = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Dispatching(bus, args)
    portal.loop = GLib.MainLoop()
    if args.mutter:
        # A compositor's socket comes before its D-Bus API (GNOME Shell's
        # by a second or more).
        end = time.monotonic() + 30
        while not bus.name_has_owner(MUTTER) and time.monotonic() < end:
            time.sleep(0.05)
        portal.give_seat_a_keyboard()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    portal.loop.run()
    del name


if __name__ == "__main__":
    sys.exit(main())
