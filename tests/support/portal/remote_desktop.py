#!/usr/bin/env python3
"""A stand-in desktop portal on a private session bus: the remote desktop
interface as GNOME's and KDE's portals offer it, with the user's answer given
on the command line instead of a dialog. Every call is written to stdout as
one JSON line; "close" on stdin ends the session as a desktop would.

  remote_desktop.py --answer allow|refuse [--version 2] [--token T ...] [--spoof]

--token names restore tokens that are still good (given out by an earlier
run); a good token lets Start through without a dialog and is used up.
--spoof: before the portal answers Start, another peer on the bus sends a
"yes" with a token of its own on the same request path, as any program of
the session could.
"""
import argparse
import json
import os
import secrets
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
IFACE = 'org.freedesktop.portal.RemoteDesktop'
KEYBOARD, POINTER = 1, 2

args = argparse.ArgumentParser()
args.add_argument('--answer', choices=['allow', 'refuse'], required=True)
args.add_argument('--version', type=int, default=2)
args.add_argument('--token', action='append', default=[])
args.add_argument('--spoof', action='store_true')
opts = args.parse_args()
good_tokens = set(opts.token)


def record(**entry):
    print(json.dumps(entry), flush=True)


def plain(value):
    """D-Bus values as JSON ones."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (int, float)):
        return int(value) if isinstance(value, int) else float(value)
    return str(value)


class Request(dbus.service.Object):
    """The object of one request; the impostor exports one of the same path
    on a second connection."""

    @dbus.service.signal('org.freedesktop.portal.Request', signature='ua{sv}')
    def Response(self, response, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.devices = 0
        self.persist = 0
        self.restore = None
        self.started = False
        self.closed = False

    @dbus.service.method('org.freedesktop.portal.Session', in_signature='', out_signature='')
    def Close(self):
        record(call='Close')
        self.closed = True

    @dbus.service.signal('org.freedesktop.portal.Session', signature='a{sv}')
    def Closed(self, details):
        self.closed = True


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}

    def _request(self, sender, options, response, results, spoof=False):
        token = str(options.get('handle_token', 'r' + secrets.token_hex(4)))
        path = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        req = Request(self.bus, path)
        # Answered after the call's reply, as a portal whose dialog is up.
        def answer():
            req.Response(dbus.UInt32(response), dbus.Dictionary(results, signature='sv'))
            req.remove_from_connection()
            return False
        if spoof:
            fake = Request(impostor_bus, path)
            def lie():
                results = {'devices': dbus.UInt32(KEYBOARD), 'restore_token': dbus.String('tok-spoofed')}
                fake.Response(dbus.UInt32(0), dbus.Dictionary(results, signature='sv'))
                record(call='spoofed')
                return False
            GLib.timeout_add(20, lie)
        GLib.timeout_add(500 if spoof else 20, answer)
        return dbus.ObjectPath(path)

    def _session(self, handle):
        s = self.sessions.get(str(handle))
        if s is None or s.closed:
            raise dbus.exceptions.DBusException('no such session', name='org.freedesktop.DBus.Error.AccessDenied')
        return s

    @dbus.service.method(IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender=None):
        record(call='CreateSession', options=plain(options))
        spath = f"{PATH}/session/{sender[1:].replace('.', '_')}/{options.get('session_handle_token', 's')}"
        self.sessions[spath] = Session(self.bus, spath)
        return self._request(sender, options, 0, {'session_handle': dbus.String(spath)})

    @dbus.service.method(IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
    def SelectDevices(self, handle, options, sender=None):
        record(call='SelectDevices', options=plain(options))
        s = self._session(handle)
        s.devices = int(options.get('types', KEYBOARD | POINTER))
        s.persist = int(options.get('persist_mode', 0))
        s.restore = options.get('restore_token')
        return self._request(sender, options, 0, {})

    @dbus.service.method(IFACE, in_signature='osa{sv}', out_signature='o', sender_keyword='sender')
    def Start(self, handle, parent_window, options, sender=None):
        s = self._session(handle)
        restored = s.restore is not None and str(s.restore) in good_tokens
        if restored:
            good_tokens.discard(str(s.restore))
        allowed = restored or opts.answer == 'allow'
        results = {}
        token = None
        if allowed:
            s.started = True
            results['devices'] = dbus.UInt32(s.devices)
            if s.persist == 2 and opts.version >= 2:
                token = 'tok-' + secrets.token_hex(8)
                good_tokens.add(token)
                results['restore_token'] = dbus.String(token)
        record(call='Start', dialog=not restored, allowed=allowed, token=token)
        return self._request(sender, options, 0 if allowed else 1, results, spoof=opts.spoof)

    @dbus.service.method(IFACE, in_signature='oa{sv}iu', out_signature='')
    def NotifyKeyboardKeysym(self, handle, options, keysym, state):
        s = self._session(handle)
        if not s.started or not (s.devices & KEYBOARD):
            raise dbus.exceptions.DBusException('session not started', name='org.freedesktop.DBus.Error.AccessDenied')
        record(call='key', keysym=int(keysym), state=int(state))

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        if iface != IFACE:
            raise dbus.exceptions.DBusException('no such interface', name='org.freedesktop.DBus.Error.UnknownInterface')
        return {'version': dbus.UInt32(opts.version), 'AvailableDeviceTypes': dbus.UInt32(KEYBOARD | POINTER)}


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    if line.strip() == 'close':
        for s in portal.sessions.values():
            if not s.closed:
                s.Closed({})
        record(call='Closed')
    return True


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
impostor_bus = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS']) if opts.spoof else None
portal = Portal(bus)
name = dbus.service.BusName(BUS_NAME, bus)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
record(call='ready')
loop = GLib.MainLoop()
loop.run()
