#!/usr/bin/python3
"""A StatusNotifierWatcher and host of the tests' own, on the bus named by
DBUS_SESSION_BUS_ADDRESS. It keeps the items that register, and answers one
JSON request a line on stdin with one JSON line on stdout:
  {"id": 1, "op": "items"}                       -> registered items
  {"id": 2, "op": "props", "item": KEY}          -> the item's properties
  {"id": 3, "op": "layout", "item": KEY}         -> the menu's GetLayout(0, -1, [])
  {"id": 4, "op": "call", "item": KEY, "path": P, "interface": I,
   "method": M, "signature": S, "args": [...]}   -> any call to the item's owner
Unsolicited lines tell what happened: {"event": "registered", "item": KEY}.
Byte arrays travel as {"base64": ...}. --refuse answers every registration
with an error; --no-watcher only reads (the watcher is someone else).
"""
import base64
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def plain(v):
    if v is None:
        return None
    if isinstance(v, (bytes, bytearray, dbus.ByteArray)):
        return {"base64": base64.b64encode(bytes(v)).decode()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return str(v)
    if isinstance(v, (int, float)):
        return v
    return str(v)


class Watcher(dbus.service.Object):
    def __init__(self, bus, refuse):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.refuse = refuse
        self.items = {}  # key -> (bus name, path)
        self.unique = {}  # key -> the registering connection's unique name
        bus.add_signal_receiver(
            self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus", "org.freedesktop.DBus", "/org/freedesktop/DBus"
        )

    def owner_changed(self, name, old, new):
        if new:
            return
        for key, (owner, _) in list(self.items.items()):
            if owner == name or self.unique.get(key) == name:
                del self.items[key]
                self.StatusNotifierItemUnregistered(key)
                out({"event": "unregistered", "item": key})

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if self.refuse:
            out({"event": "refused", "service": str(service)})
            raise dbus.exceptions.DBusException("refused by the test", name="org.kalvora.Test.Refused")
        # The protocol allows a bus name (item at /StatusNotifierItem) or an
        # object path on the caller's own connection.
        if service.startswith("/"):
            name, path = str(sender), str(service)
        else:
            name, path = str(service), "/StatusNotifierItem"
        key = name + path
        self.items[key] = (name, path)
        self.unique[key] = str(sender)
        self.StatusNotifierItemRegistered(key)
        out({"event": "registered", "item": key, "service": str(service), "sender": str(sender)})

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, key):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, key):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(list(self.items.keys()), signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = None
    if "--no-watcher" not in sys.argv:
        watcher = Watcher(bus, "--refuse" in sys.argv)
        # Taken only once the object exists, so a caller never finds the
        # name without the object behind it.
        name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
        watcher.bus_name = name
    # What items tell their hosts, in order, so tests see which came first.
    def on_item_signal(*args, member=None, sender=None, path=None):
        out({"event": "signal", "member": str(member), "sender": str(sender), "path": str(path)})

    bus.add_signal_receiver(
        on_item_signal, dbus_interface=ITEM, member_keyword="member", sender_keyword="sender", path_keyword="path"
    )
    loop = GLib.MainLoop()

    def item_of(request):
        key = request["item"]
        if watcher is not None and key in watcher.items:
            return watcher.items[key]
        i = key.index("/")
        return key[:i], key[i:]

    def handle(request):
        op = request["op"]
        if op == "items":
            return sorted(watcher.items.keys()) if watcher else []
        if op == "props":
            name, path = item_of(request)
            obj = bus.get_object(name, path, introspect=False)
            return plain(obj.GetAll(ITEM, dbus_interface=PROPS, byte_arrays=True))
        if op == "layout":
            name, path = item_of(request)
            item = bus.get_object(name, path, introspect=False)
            menu_path = item.Get(ITEM, "Menu", dbus_interface=PROPS)
            menu = bus.get_object(name, menu_path, introspect=False)
            revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
            return {"revision": int(revision), "layout": plain(layout)}
        if op == "call":
            name, path = item_of(request)
            obj = bus.get_object(name, request.get("path", path), introspect=False)
            method = obj.get_dbus_method(request["method"], request["interface"])
            return plain(method(*request.get("args", []), signature=request.get("signature", ""), byte_arrays=True))
        raise ValueError("unknown op " + op)

    def on_stdin(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        request = json.loads(line)
        try:
            out({"id": request["id"], "ok": True, "value": handle(request)})
        except dbus.exceptions.DBusException as e:
            out({"id": request["id"], "ok": False, "error": e.get_dbus_name(), "message": e.get_dbus_message()})
        except Exception as e:  # the test reads the failure
            out({"id": request["id"], "ok": False, "error": type(e).__name__, "message": str(e)})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
    out({"event": "ready"})
    loop.run()


if __name__ == "__main__":
    main()
