#!/usr/bin/python3
"""An AT-SPI client for the accessibility tests, as a screen reader is one.

Reads one JSON command a line on stdin and answers one JSON line on stdout.
It follows the focus through AT-SPI's events, as Orca does (an element keeps
its focused state after the focus has left it, so the state alone says
little), and keeps what notification windows show when they appear.

Commands:
  {"cmd": "tree", "app": NAME}  the app's objects below its document, in
                                 order: role, name, states, text, locale
  {"cmd": "focus"}              the object that last gained the focus
  {"cmd": "notifications"}      the texts of the notifications shown so far
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

STATES = {
    "focused": Atspi.StateType.FOCUSED,
    "focusable": Atspi.StateType.FOCUSABLE,
    "expandable": Atspi.StateType.EXPANDABLE,
    "expanded": Atspi.StateType.EXPANDED,
    "enabled": Atspi.StateType.ENABLED,
    "sensitive": Atspi.StateType.SENSITIVE,
    "selected": Atspi.StateType.SELECTED,
    "showing": Atspi.StateType.SHOWING,
    "checked": Atspi.StateType.CHECKED,
    "pressed": Atspi.StateType.PRESSED,
}


def fresh(obj):
    # clear_cache() does not reach all descendants: each object is cleared
    # as it is read, so names are what the application says now.
    try:
        obj.clear_cache_single()
    except AttributeError:
        obj.clear_cache()
    return obj


def describe(obj):
    fresh(obj)
    states = obj.get_state_set()
    out = {
        "role": obj.get_role_name(),
        "name": obj.get_name() or "",
        "states": [k for k, v in STATES.items() if states.contains(v)],
    }
    try:
        text = obj.get_text_iface()
        if text is not None:
            out["text"] = Atspi.Text.get_text(obj, 0, Atspi.Text.get_character_count(obj))
    except GLib.Error:
        pass
    try:
        out["locale"] = obj.get_object_locale() or ""
    except GLib.Error:
        pass
    try:
        out["app"] = obj.get_application().get_name()
    except (GLib.Error, AttributeError):
        pass
    return out


def walk(obj, depth, out):
    if depth > 60:
        return
    fresh(obj)
    try:
        count = obj.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = obj.get_child_at_index(i)
        except GLib.Error:
            continue
        if child is None:
            continue
        item = describe(child)
        item["depth"] = depth
        out.append(item)
        walk(child, depth + 1, out)


def find_app(name):
    desktop = Atspi.get_desktop(0)
    fresh(desktop)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (fresh(app).get_name() or "").lower() == name.lower():
            return app
    return None


last_focus = None
notifications = []


def on_focus(event):
    global last_focus
    if event.detail1 == 1:
        try:
            last_focus = describe(event.source)
        except GLib.Error:
            pass


def texts_below(obj, out, depth=0):
    if depth > 20:
        return
    fresh(obj)
    name = obj.get_name() or ""
    if name and obj.get_role() == Atspi.Role.LABEL:
        out.append(name)
    for i in range(obj.get_child_count()):
        child = obj.get_child_at_index(i)
        if child is not None:
            texts_below(child, out, depth + 1)


# notification-daemon's bubble is a window of the alert role named
# "Notification"; other servers use the notification role.
NOTICE_ROLES = (Atspi.Role.NOTIFICATION, Atspi.Role.ALERT)


def on_window(event):
    try:
        obj = event.source
        if obj.get_role() not in NOTICE_ROLES:
            return
        if event.type.startswith("object:state-changed") and event.detail1 != 1:
            return
        out = []
        texts_below(obj, out)
        text = " ".join(out)
        # A bubble is seen both as created and as shown: once is what appeared.
        if not notifications or notifications[-1] != text:
            notifications.append(text)
    except GLib.Error:
        pass


def answer(value):
    sys.stdout.write(json.dumps(value, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def on_line(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        command = json.loads(line)
        cmd = command.get("cmd")
        if cmd == "tree":
            app = find_app(command["app"])
            if app is None:
                answer({"error": "no application " + command["app"]})
            else:
                out = []
                walk(app, 0, out)
                answer({"tree": out})
        elif cmd == "focus":
            answer({"focus": last_focus})
        elif cmd == "notifications":
            answer({"notifications": notifications})
        else:
            answer({"error": "unknown command"})
    except Exception as e:  # noqa: BLE001 - every failure goes back as an answer
        answer({"error": repr(e)})
    return True


Atspi.init()
focus_listener = Atspi.EventListener.new(on_focus)
focus_listener.register("object:state-changed:focused")
window_listener = Atspi.EventListener.new(on_window)
window_listener.register("window:create")
window_listener.register("object:state-changed:showing")
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
answer({"ready": True})
loop.run()
