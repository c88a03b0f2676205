#!/usr/bin/env python3
"""Fails when a Linux-only call shows up in src/ outside a block guarded for
Linux, or in a Linux block that has no branch for macOS.

A Linux block is a preprocessor branch whose condition names __linux__ (not
negated), or the #else of a branch that names __APPLE__. A Linux block holding
such a call needs a sibling #else or an #elif naming __APPLE__. Comments do not
count; string literals do ("/proc/self/fd" is a real use).

Usage: lint-portability.py [paths...]   (default: src)
       lint-portability.py --self-test
"""
import os
import re
import sys

LINUX_ONLY = re.compile(
    r"\b(pipe2|prctl|accept4|SOCK_CLOEXEC|MSG_NOSIGNAL|WNOWAIT|nproc)\b|pidfd_open|/proc/")
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".m", ".mm")


def strip_comments(text):
    """The text with comments blanked out (newlines kept), strings left alone."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(text[i:j])
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def names_linux(cond):
    return "__linux__" in cond and not re.search(r"!\s*defined\s*\(?\s*__linux__", cond)


def names_apple(cond):
    return "__APPLE__" in cond and not re.search(r"!\s*defined\s*\(?\s*__APPLE__", cond)


def lint(name, text):
    """Problems found in one file, as "name:line: message" texts."""
    problems = []
    # Each open group: list of branches [kind, condition, is_linux, first line, hits].
    groups = []
    for lineno, line in enumerate(strip_comments(text).split("\n"), 1):
        d = DIRECTIVE.match(line)
        if d:
            kind, cond = d.group(1), d.group(2).strip()
            if kind in ("if", "ifdef", "ifndef"):
                linux = kind != "ifndef" and names_linux(cond)
                groups.append([[kind, cond, linux, lineno, []]])
            elif not groups:
                problems.append(f"{name}:{lineno}: #{kind} without #if")
            elif kind == "elif":
                groups[-1].append([kind, cond, names_linux(cond), lineno, []])
            elif kind == "else":
                first = groups[-1][0]
                after_apple = first[0] != "ifndef" and names_apple(first[1])
                groups[-1].append([kind, "", after_apple, lineno, []])
            else:
                problems += close_group(name, groups.pop())
            continue
        for m in LINUX_ONLY.finditer(line):
            linux_branch = next((g[-1] for g in reversed(groups) if g[-1][2]), None)
            if linux_branch is None:
                problems.append(f"{name}:{lineno}: Linux-only {m.group(0)!r} outside a block guarded for Linux")
            else:
                linux_branch[4].append((lineno, m.group(0)))
    for g in groups:
        problems.append(f"{name}:{g[0][3]}: #if without #endif")
    return problems


def close_group(name, branches):
    problems = []
    has_mac = lambda b: b[0] == "else" or (b[0] == "elif" and names_apple(b[1]))
    for i, b in enumerate(branches):
        if not (b[2] and b[4]):
            continue
        others = branches[:i] + branches[i + 1:]
        if not any(has_mac(o) or (o[0] in ("if", "ifdef") and names_apple(o[1])) for o in others):
            lineno, token = b[4][0]
            problems.append(f"{name}:{lineno}: Linux-only {token!r} in a Linux block "
                            f"(line {b[3]}) without a macOS branch")
    return problems


def files_under(paths):
    for p in paths:
        if os.path.isfile(p):
            yield p
        for root, _, files in os.walk(p):
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(root, f)


SELF_TEST = [
    ("unguarded call", "int f(int* p) { return pipe2(p, 0); }", 1),
    ("only in a comment", "// no pipe2 here, nor /proc/self\n/* accept4 */ int x;", 0),
    ("path in a string", 'const char* p = "/proc/self/fd";', 1),
    ("Linux block with a macOS branch",
     "#if defined(__linux__)\npipe2(p, 0);\n#else\npipe(p);\n#endif", 0),
    ("Linux block without a macOS branch", "#ifdef __linux__\npipe2(p, 0);\n#endif", 1),
    ("Linux block with only another branch",
     "#if defined(__linux__)\nprctl(1);\n#elif defined(_WIN32)\nx();\n#endif", 1),
    ("else of an Apple block", "#ifdef __APPLE__\npipe(p);\n#else\npipe2(p, 0);\n#endif", 0),
    ("Apple branch itself", "#ifdef __APPLE__\nsend(s, b, n, MSG_NOSIGNAL);\n#endif", 1),
    ("negated Linux test", "#if !defined(__linux__)\naccept4(s, 0, 0, 0);\n#else\nx();\n#endif", 1),
    ("nested guard inside a Linux block",
     "#if defined(__linux__)\n#ifdef SYS_pidfd_open\nsyscall(SYS_pidfd_open, 1, 0);\n#endif\n"
     "#elif defined(__APPLE__)\nkqueue();\n#endif", 0),
    ("waitid with WNOWAIT", "waitid(P_PID, 1, &i, WEXITED | WNOWAIT);", 1),
    ("raw string", 'auto s = R"(x // not a comment /proc/)";', 1),
]


def self_test():
    failed = 0
    for label, text, want in SELF_TEST:
        got = len(lint("case", text))
        if got != want:
            failed += 1
            print(f"self-test {label!r}: {got} problem(s), expected {want}", file=sys.stderr)
    return failed


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 1 if self_test() else 0
    problems = []
    for path in files_under(argv[1:] or ["src"]):
        with open(path, encoding="utf-8", errors="replace") as f:
            problems += lint(path, f.read())
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
