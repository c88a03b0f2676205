#!/usr/bin/python3
"""The test's own hands on a running LibreOffice, through UNO (python3-uno),
independent of polanvik. One command per run:

  office.py PIPE make OUT.odp SLIDES   write a deck; prints the slides as JSON lines
  office.py PIPE start [FILE]          start the show of the deck once it is open (retried until it runs)
  office.py PIPE index [FILE]          prints the show's slide index (-1: no show)
  office.py PIPE goto N                moves the running show to slide N
  office.py PIPE stop                  ends the show
  office.py PIPE ready                 waits until the office answers on PIPE
  office.py PIPE drawing               opens a new drawing (a document, not a presentation)
  office.py PIPE addslide              adds a slide at the end of the first presentation
  office.py PIPE delslide N            deletes its slide N
  office.py PIPE closedoc FILE         closes the presentation whose file is called FILE
  office.py PIPE close                 closes every open document
  office.py PIPE colours OUT.odp SLIDES  write a 16:9 deck whose slide N holds a filled
                                       rectangle over the middle of the slide in
                                       COLOURS[N]; prints the colours as JSON lines
  office.py PIPE edit                  moves a shape on the first slide of the open deck
  office.py PIPE customshow NAME I,J.. adds a custom show NAME of the first presentation's
                                       slides I, J, ... in that order, and makes it the one
                                       its show plays
  office.py PIPE hide N                hides slide N of the first presentation from its show

FILE: a deck's file name (no folder); without it, the first presentation open.
  office.py PIPE serve                 for benchmarks: prints "index N" whenever the
                                       show's index changes (polled), and runs
                                       "goto N" lines from stdin

Slides: 0-based; the third has an empty title, the second CJK notes with a
quote, a backslash and two lines, the fifth a title with a quote and a backslash.
"""
import json
import os
import sys
import time
import traceback

import uno
from com.sun.star.beans import PropertyValue


def expected(count):
    out = []
    for n in range(1, count + 1):
        title, notes = f"Slide {n} title", f"Notes of slide {n}"
        if n == 2:
            notes = '第二页备注：演示 "引号" 与 C:\\路径\\文件\nsecond line'
        if n == 3:
            title = ""
        if n == 5:
            title = '标题 五 "quoted" \\ back'
        out.append({"title": title, "notes": notes})
    return out


def connect(pipe):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.time() + 20
    while True:
        try:
            ctx = resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
            break
        except Exception:
            if time.time() > deadline:
                raise
            time.sleep(0.1)
    return ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)


def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p


def shape(page, kind):
    for i in range(page.getCount()):
        s = page.getByIndex(i)
        if s.getShapeType() == f"com.sun.star.presentation.{kind}":
            return s
    return None


def make(desktop, path, count):
    doc = desktop.loadComponentFromURL("private:factory/simpress", "_blank", 0,
                                       (prop("Hidden", True),))
    pages = doc.getDrawPages()
    slides = expected(count)
    while pages.getCount() < count:
        pages.insertNewByIndex(pages.getCount() - 1)
    for i, s in enumerate(slides):
        page = pages.getByIndex(i)
        page.Layout = 1  # title and content
        if s["title"]:
            shape(page, "TitleTextShape").setString(s["title"])
        shape(page.getNotesPage(), "NotesShape").setString(s["notes"])
    doc.storeToURL(uno.systemPathToFileUrl(path), ())
    doc.close(True)
    for s in slides:
        print(json.dumps(s, ensure_ascii=False))


# Far apart in every channel, so that a scaled or compressed picture still tells them apart.
COLOURS = [0xD81B60, 0x1E88E5, 0x43A047, 0xFDD835, 0x8E24AA, 0xF4511E]


def colours(desktop, path, count):
    doc = desktop.loadComponentFromURL("private:factory/simpress", "_blank", 0,
                                       (prop("Hidden", True),))
    pages = doc.getDrawPages()
    while pages.getCount() < count:
        pages.insertNewByIndex(pages.getCount() - 1)
    for i in range(count):
        page = pages.getByIndex(i)
        page.Width, page.Height = 28000, 15750
        page.Layout = 20  # blank
        rect = doc.createInstance("com.sun.star.drawing.RectangleShape")
        page.add(rect)
        rect.Position = uno.createUnoStruct("com.sun.star.awt.Point", 7000, 3937)
        rect.Size = uno.createUnoStruct("com.sun.star.awt.Size", 14000, 7875)
        rect.FillColor = COLOURS[i % len(COLOURS)]
        rect.LineStyle = uno.Enum("com.sun.star.drawing.LineStyle", "NONE")
    doc.storeToURL(uno.systemPathToFileUrl(path), ())
    doc.close(True)
    for i in range(count):
        c = COLOURS[i % len(COLOURS)]
        print(json.dumps([c >> 16, (c >> 8) & 255, c & 255]))


def document(desktop, name=None):
    """The first open presentation, or the one whose file is called `name`."""
    docs = desktop.getComponents().createEnumeration()
    while docs.hasMoreElements():
        d = docs.nextElement()
        if hasattr(d, "getPresentation") and (name is None or d.getURL().endswith("/" + name)):
            return d
    return None


def presentation(desktop, wait=0, name=None):
    deadline = time.time() + wait
    while True:
        d = document(desktop, name)
        if d is not None:
            return d.getPresentation()
        if time.time() >= deadline:
            raise SystemExit("no presentation open")
        time.sleep(0.1)


def serve(show):
    import threading

    lock = threading.Lock()

    def watch():
        last = None
        while True:
            with lock:
                c = show.getController()
                i = c.getCurrentSlideIndex() if c is not None else -1
            if i != last:
                print(f"index {i}", flush=True)
                last = i
            time.sleep(0.0005)

    threading.Thread(target=watch, daemon=True).start()
    for line in sys.stdin:
        word, _, arg = line.strip().partition(" ")
        if word == "goto":
            with lock:
                show.getController().gotoSlideIndex(int(arg))


def main():
    pipe, cmd, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    desktop = connect(pipe)
    if cmd == "make":
        make(desktop, args[0], int(args[1]))
    elif cmd == "start":
        show = presentation(desktop, wait=30, name=args[0] if args else None)
        # A show started the moment its document appears may never paint.
        time.sleep(1.5)
        # start() is asynchronous and on a fresh office sometimes needs asking again.
        for _ in range(40):
            if show.getController() is not None and show.isRunning():
                break
            show.start()
            time.sleep(0.5)
        else:
            raise SystemExit("show did not start")
    elif cmd == "index":
        c = presentation(desktop, name=args[0] if args else None).getController()
        print(c.getCurrentSlideIndex() if c is not None else -1)
    elif cmd == "goto":
        presentation(desktop).getController().gotoSlideIndex(int(args[0]))
    elif cmd == "stop":
        presentation(desktop).end()
    elif cmd == "colours":
        colours(desktop, args[0], int(args[1]))
    elif cmd == "edit":
        docs = desktop.getComponents().createEnumeration()
        while docs.hasMoreElements():
            d = docs.nextElement()
            if hasattr(d, "getPresentation"):
                shape = d.getDrawPages().getByIndex(0).getByIndex(0)
                shape.Position = uno.createUnoStruct("com.sun.star.awt.Point", 7100, 3937)
                break
    elif cmd == "customshow":
        doc = document(desktop)
        shows = doc.getCustomPresentations()
        show = shows.createInstance()
        for i in args[1].split(","):
            show.insertByIndex(show.getCount(), doc.getDrawPages().getByIndex(int(i)))
        shows.insertByName(args[0], show)
        doc.getPresentation().CustomShow = args[0]
    elif cmd == "hide":
        document(desktop).getDrawPages().getByIndex(int(args[0])).Visible = False
    elif cmd == "serve":
        serve(presentation(desktop))
    elif cmd == "ready":
        pass
    elif cmd == "drawing":
        desktop.loadComponentFromURL("private:factory/sdraw", "_blank", 0, ())
    elif cmd == "addslide":
        pages = document(desktop).getDrawPages()
        pages.insertNewByIndex(pages.getCount() - 1)
    elif cmd == "delslide":
        pages = document(desktop).getDrawPages()
        pages.remove(pages.getByIndex(int(args[0])))
    elif cmd == "closedoc":
        document(desktop, args[0]).close(True)
    elif cmd == "close":
        docs = desktop.getComponents().createEnumeration()
        while docs.hasMoreElements():
            docs.nextElement().close(True)
    else:
        raise SystemExit(f"unknown command {cmd}")


if __name__ == "__main__":
    # The interpreter's own shutdown tears down the UNO bridge, which can die on
    # a signal after the command has done its work: leave without it.
    code = 0
    try:
        main()
    except SystemExit as e:
        if isinstance(e.code, str):
            print(e.code, file=sys.stderr)
            code = 1
        else:
            code = e.code or 0
    except BaseException:
        traceback.print_exc()
        code = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
