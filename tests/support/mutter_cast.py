#!/usr/bin/env python3
"""mutter's monitor as a PipeWire stream, with a remote desktop session on it:
prints "node N" (the stream's PipeWire node, for pipewiresrc path=N) once it
runs; then "click X Y" on stdin clicks there with the left button and prints
"clicked". Ends at the end of stdin."""
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RD = 'org.gnome.Mutter.RemoteDesktop'
SC = 'org.gnome.Mutter.ScreenCast'
BTN_LEFT = 272

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
rd_path = dbus.Interface(bus.get_object(RD, '/org/gnome/Mutter/RemoteDesktop'), RD).CreateSession()
rd = dbus.Interface(bus.get_object(RD, rd_path), RD + '.Session')
session_id = bus.get_object(RD, rd_path).Get(RD + '.Session', 'SessionId', dbus_interface=dbus.PROPERTIES_IFACE)
sc_path = dbus.Interface(bus.get_object(SC, '/org/gnome/Mutter/ScreenCast'), SC).CreateSession({'remote-desktop-session-id': session_id})
config = dbus.Interface(bus.get_object('org.gnome.Mutter.DisplayConfig', '/org/gnome/Mutter/DisplayConfig'), 'org.gnome.Mutter.DisplayConfig')
connector = str(config.GetCurrentState()[1][0][0][0])
stream = dbus.Interface(bus.get_object(SC, sc_path), SC + '.Session').RecordMonitor(connector, {})
bus.add_signal_receiver(lambda node: print(f'node {int(node)}', flush=True), 'PipeWireStreamAdded', SC + '.Stream', path=stream)
rd.Start()


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if words[:1] == ['click']:
        x, y = float(words[1]), float(words[2])
        # A move there from elsewhere: a pointer already on the spot would
        # send the window no enter, and it would not get the click.
        rd.NotifyPointerMotionAbsolute(stream, x - 10, y - 10)
        time.sleep(0.1)
        rd.NotifyPointerMotionAbsolute(stream, x, y)
        time.sleep(0.2)
        rd.NotifyPointerButton(BTN_LEFT, True)
        rd.NotifyPointerButton(BTN_LEFT, False)
        print('clicked', flush=True)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop = GLib.MainLoop()
loop.run()
