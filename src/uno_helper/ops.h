#pragma once

// What polanvik and polanvik-uno say to each other, one JSON object a line:
// a request {"id", "op", ...} on the helper's stdin, its reply {"id", "ok", ...}
// or an event {"event", ...} on its stdout. Both sides name the operations and
// fields from here only.

namespace polanvik::uno {

// Operations.
// pipe, waitMs, asked (the office was just asked to open the pipe, absent
// until then) -> absent when there is no pipe
inline constexpr const char* kOpConnect = "connect";
inline constexpr const char* kOpState = "state";  // -> index, count, title, notes
inline constexpr const char* kOpIndex = "index";  // -> index, count
inline constexpr const char* kOpCount = "count";  // -> count
inline constexpr const char* kOpTitle = "title";  // index -> text
inline constexpr const char* kOpNotes = "notes";  // index -> text
// Next and prev step on-click effects -> index: the slide on show afterwards.
inline constexpr const char* kOpNext = "next";
inline constexpr const char* kOpPrev = "prev";
inline constexpr const char* kOpGoto = "goto";  // index
// index, width, path (a file in a folder only this user can enter) -> width,
// height: slide index drawn as a PNG at that width and the slide's own aspect ratio.
inline constexpr const char* kOpPicture = "picture";
// -> stamp: a number that changes with every edit of the document.
inline constexpr const char* kOpStamp = "stamp";
// mode ("black", "white", "none"): the running show's screen blanked or back.
inline constexpr const char* kOpBlank = "blank";
// -> windows: the X11 windows of the driven deck's frames, the show's among
// them while one runs (a Presenter Console is none of them); empty where the
// office draws no X11 windows.
inline constexpr const char* kOpWindow = "window";

// Request fields.
inline constexpr const char* kId = "id";
inline constexpr const char* kOp = "op";
inline constexpr const char* kPipe = "pipe";
inline constexpr const char* kWaitMs = "waitMs";
inline constexpr const char* kAsked = "asked";
inline constexpr const char* kIndex = "index";
inline constexpr const char* kWidth = "width";
inline constexpr const char* kHeight = "height";
inline constexpr const char* kPath = "path";
inline constexpr const char* kMode = "mode";

// Reply fields.
inline constexpr const char* kOk = "ok";
inline constexpr const char* kError = "error";
inline constexpr const char* kAbsent = "absent";  // connect: the office has no such pipe yet
inline constexpr const char* kGone = "gone";      // the presentation or the office has gone
inline constexpr const char* kCount = "count";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kNotes = "notes";
inline constexpr const char* kText = "text";
inline constexpr const char* kStamp = "stamp";
inline constexpr const char* kWindows = "windows";
// Another deck is driven since the last reply (a show started elsewhere, the
// deck closed): what was read of the old one is stale.
inline constexpr const char* kDeck = "deck";

// Events.
inline constexpr const char* kEvent = "event";
inline constexpr const char* kEventReady = "ready";
inline constexpr const char* kEventChanged = "changed";  // the show moved or ended
// A show started or ended: the window that shows the deck may be another.
inline constexpr const char* kEventWindow = "window";
inline constexpr const char* kEventFatal = "fatal";  // error: why the helper cannot run

}  // namespace polanvik::uno
