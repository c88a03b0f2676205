#!/usr/bin/env python3
"""Stands in for polanvik-uno in unit tests: speaks its JSON lines without an
office. argv[1] (where the real helper gets the office's program folder) names
the behaviour:
  normal   answers every request; "index" is preceded by a change event
  hang     answers "connect", then nothing more
  gone     answers "connect", then every request as the presentation gone
  dies     says on stderr, as the loader does, that a library is missing, and ends
  switch   as normal, but "index" says another deck of 5 slides is in use now
"""
import json
import sys

mode = sys.argv[1]
if mode == "dies":
    sys.stderr.write("polanvik-uno: warming up\n"
                     "polanvik-uno: error while loading shared libraries: libuno_cppu.so.3: "
                     "cannot open shared object file: No such file or directory\n")
    sys.exit(127)
STATE = {"count": 3, "index": 1, "title": 'T "q" \\ 中', "notes": "a\nb"}


def say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


say({"event": "ready"})
for line in sys.stdin:
    req = json.loads(line)
    op, rid = req["op"], req["id"]
    if op == "connect":
        say({"id": rid, "ok": True})
    elif mode == "hang":
        continue
    elif mode == "gone":
        say({"id": rid, "ok": False, "error": "presentation gone: closed", "gone": True})
    elif op == "state":
        say({"id": rid, "ok": True, **STATE})
    elif op == "index" and mode == "switch":
        say({"id": rid, "ok": True, "index": 0, "count": 5, "deck": True})
    elif op == "index":
        say({"event": "changed"})
        say({"id": rid, "ok": True, "index": STATE["index"]})
    else:
        say({"id": rid, "ok": True})
