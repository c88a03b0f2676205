#!/usr/bin/env bash
# Syntax and type check of the Cocoa overlay program on a machine without
# macOS: clang in Objective-C++ with ARC and blocks, against Debian's GNUstep
# AppKit headers, plus tests/support/cocoa for the few Apple declarations that
# GNUstep lacks. Then the same check on two broken copies of the program, which
# must fail, so a check that passes everything cannot go unnoticed.
# What it cannot catch: see the README.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "$(uname -s)" == "Darwin" ]]; then
  echo "check-cocoa: on macOS the real build compiles the program" >&2
  exit 0
fi
for need in clang++ gcc; do
  command -v "$need" >/dev/null || { echo "check-cocoa: $need missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[[ -f /usr/include/GNUstep/AppKit/AppKit.h ]] ||
  { echo "check-cocoa: GNUstep AppKit headers missing (libgnustep-gui-dev)" >&2; exit 1; }

program=src/overlay_program/macos/main.mm
support=tests/support/cocoa
check() {
  # GCC's Objective-C headers (objc/objc.h), after clang's own so its
  # stddef.h and friends win. GNUstep declares the window collection
  # behaviours as separate enums where Apple has one option type: the
  # warning about or-ing them is GNUstep's, not the program's.
  clang++ -x objective-c++ -std=c++20 -fsyntax-only -fobjc-arc -fblocks \
    -fobjc-runtime=gnustep-2.0 -Wall -Wextra -Werror -Wno-deprecated-anon-enum-enum-conversion \
    -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_GUI_LIBRARY=1 -DGNU_RUNTIME=1 \
    -I"$support" -include "$support/apple_decls.h" -isystem /usr/include/GNUstep \
    -idirafter "$(gcc -print-file-name=include)" "$@"
}

check "$program"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
broken=(
  's/setIgnoresMouseEvents:/setIgnoreMouseEvents:/'  # a selector nobody declares
  's/laserActivity = nil;/[laserActivity release];/'  # manual memory management under ARC
  's/double x = \[words\[1\] doubleValue\];/NSRect x = [words[1] doubleValue];/'  # a type error
)
for edit in "${broken[@]}"; do
  sed "$edit" "$program" >"$tmp/main.mm"
  if cmp -s "$program" "$tmp/main.mm"; then
    echo "check-cocoa: the edit '$edit' no longer applies to $program" >&2
    exit 1
  fi
  if check "$tmp/main.mm" 2>/dev/null; then
    echo "check-cocoa: a broken copy ('$edit') passed the check" >&2
    exit 1
  fi
done
echo "check-cocoa: $program passes; its broken copies fail"
