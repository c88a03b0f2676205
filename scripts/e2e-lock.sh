#!/usr/bin/env bash
# Runs a command while holding the machine-wide lock of the end-to-end suites:
# they start stand-in processes that pgrep sees across checkouts.
if command -v flock >/dev/null; then exec flock /tmp/polanvik-e2e.lock "$@"; fi
exec "$@"
