#!/usr/bin/env bash
# The Debian packages as users get them (polanvik, and polanvik-libreoffice
# with the UNO helper): built by scripts/package.sh, checked by lintian,
# desktop-file-validate and man, installed into this machine with apt-get, run
# (the helper against a real Impress), and purged without a trace. Installing
# needs root.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
fail() { echo "deb_test: FAIL: $*" >&2; exit 1; }
step() { echo "deb_test: $*"; }

built=$(scripts/package.sh)
deb=$(grep '/polanvik_[^/]*\.deb$' <<<"$built" || true)
lodeb=$(grep '/polanvik-libreoffice_[^/]*\.deb$' <<<"$built" || true)
[[ -f "$deb" ]] || fail "scripts/package.sh wrote no polanvik package: $built"
# This machine has the LibreOffice SDK (scripts/setup.sh): the helper's package must be there.
[[ -f "$lodeb" ]] || fail "scripts/package.sh wrote no polanvik-libreoffice package: $built"
step "built $deb and $lodeb"

scratch=$(mktemp -d)
installed_here=0
cleanup() {
  [[ -n "${pid:-}" ]] && kill -KILL "$pid" 2>/dev/null || true
  ((installed_here)) && apt-get purge -y -qq polanvik polanvik-libreoffice >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Errors fail; warnings and notes are shown.
lint_status=0
lint=$(lintian --fail-on error --display-level '>=info' "$deb" "$lodeb" 2>&1) || lint_status=$?
grep -v 'root privileges' <<<"$lint" || true
((lint_status == 0)) || fail "lintian reports errors"
step "lintian: no errors"

dpkg-deb -x "$deb" "$scratch/root"
desktop=$scratch/root/usr/share/applications/polanvik.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Name=珀岚 Polanvik' "$desktop" || fail "desktop entry name"
step "desktop entry valid"

manual=$(MANWIDTH=80 man --warnings -l "$scratch/root/usr/share/man/man1/polanvik.1.gz" 2>"$scratch/man.err")
[[ ! -s "$scratch/man.err" ]] || fail "man warnings: $(cat "$scratch/man.err")"
for section in NAME SYNOPSIS OPTIONS ENVIRONMENT FILES "EXIT STATUS" POLANVIK_CLOUD_HOST SSL_CERT_FILE; do
  grep -q "$section" <<<"$manual" || fail "man page lacks $section"
done
step "man page renders"

# Depends from the libraries of polanvik and of the overlay program inside it.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libcurl4 libqrencode4 libx11-6 libxext6 libxfixes3; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

recommends=$(dpkg-deb -f "$deb" Recommends)
[[ "$recommends" == "xdg-utils, libreoffice-impress, polanvik-libreoffice" ]] || fail "Recommends: $recommends"

# The helper's package: the UNO libraries from shlibdeps, the same polanvik,
# no RUNPATH (Debian keeps the UNO libraries on the loader's path).
version=$(dpkg-deb -f "$deb" Version)
lodepends=$(dpkg-deb -f "$lodeb" Depends)
for dep in libuno-cppu3 libuno-sal3 libuno-cppuhelpergcc3-3 "polanvik (= $version)"; do
  grep -qF "$dep" <<<"$lodepends" || fail "polanvik-libreoffice Depends lacks $dep: $lodepends"
done
[[ "$(dpkg-deb -f "$lodeb" Enhances)" == "libreoffice-impress" ]] || fail "Enhances: $(dpkg-deb -f "$lodeb" Enhances)"
dpkg-deb -x "$lodeb" "$scratch/lo"
! readelf -d "$scratch/lo/usr/libexec/polanvik/polanvik-uno" | grep -q 'RUNPATH\|RPATH' ||
  fail "polanvik-uno carries a RUNPATH"
while read -r path; do
  case "$path" in
    /usr/libexec/polanvik/polanvik-uno | /usr/share/doc/polanvik-libreoffice/* | */) ;;
    *) fail "unexpected file in polanvik-libreoffice: $path" ;;
  esac
done < <(dpkg-deb -c "$lodeb" | awk '{print substr($6, 2)}')
step "polanvik-libreoffice: Depends, Enhances and files as expected"

# Nothing outside the package's own paths.
while read -r path; do
  case "$path" in
    /usr/bin/polanvik | /usr/share/applications/polanvik.desktop | /usr/share/man/man1/polanvik.1.gz | \
      /usr/share/doc/polanvik/* | /usr/share/icons/hicolor/*/apps/polanvik.* | */) ;;
    *) fail "unexpected file in the package: $path" ;;
  esac
done < <(dpkg-deb -c "$deb" | awk '{print substr($6, 2)}')

if [[ $(id -u) -ne 0 ]]; then
  echo "deb_test: SKIP install, run and purge: needs root (CI runs as root)"
  exit 0
fi
for p in polanvik polanvik-libreoffice; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "deb_test: SKIP install, run and purge: $p is already installed here and stays untouched"
    exit 0
  fi
done

export DEBIAN_FRONTEND=noninteractive
installed_here=1
apt-get install -y -qq --no-install-recommends "./${deb#"$PWD/"}" "./${lodeb#"$PWD/"}" >"$scratch/apt.log" 2>&1 ||
  fail "apt-get install: $(tail -5 "$scratch/apt.log")"
dpkg-query -L polanvik polanvik-libreoffice >"$scratch/files"
[[ -x /usr/bin/polanvik ]] || fail "/usr/bin/polanvik missing after install"
[[ -x /usr/libexec/polanvik/polanvik-uno ]] || fail "/usr/libexec/polanvik/polanvik-uno missing after install"
step "installed both with apt-get ($(wc -l <"$scratch/files") paths)"

# The installed program serves its page. A stand-in xdg-open records what the
# program asked to open instead of starting a browser.
mkdir -p "$scratch/bin" "$scratch/tmp"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$scratch" >"$scratch/bin/xdg-open"
chmod +x "$scratch/bin/xdg-open"
(cd "$scratch" && exec env -u DISPLAY PATH="$scratch/bin:/usr/bin:/bin" TMPDIR="$scratch/tmp" \
  POLANVIK_CLOUD_HOST=127.0.0.1:9 /usr/bin/polanvik -port 0 >"$scratch/out" 2>"$scratch/err") &
pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*HTTP 服务器启动在 :\([0-9]*\).*/\1/p' "$scratch/err" | head -1)
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || fail "the installed program did not start serving: $(cat "$scratch/err")"
page=$(curl -sS --max-time 10 "http://127.0.0.1:$port/") || fail "no page on port $port"
grep -q '<title>珀岚 - 桌面助手</title>' <<<"$page" || fail "the page is not the desktop page"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM: $(tail -3 "$scratch/err")"
[[ -z "$(ls -A "$scratch/tmp")" ]] || fail "the run left files in TMPDIR: $(ls -A "$scratch/tmp")"
step "installed polanvik served its page on port $port and ended with status 0"

scripts/e2e-lock.sh node tests/package/deb_impress.mjs || fail "the installed packages did not drive Impress"
step "installed polanvik drove a real Impress through the installed helper"

apt-get purge -y -qq polanvik polanvik-libreoffice >"$scratch/apt.log" 2>&1 ||
  fail "apt-get purge: $(tail -5 "$scratch/apt.log")"
installed_here=0
for p in polanvik polanvik-libreoffice; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed' || fail "$p still known to dpkg after purge"
done
left=0
while read -r path; do
  [[ -e "$path" ]] || continue
  # Shared directories (/usr/share/icons/hicolor/48x48/apps, ...) stay when
  # another package owns them.
  if [[ -d "$path" ]] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
  echo "deb_test: left behind: $path" >&2
  left=1
done <"$scratch/files"
((left == 0)) || fail "purge left files behind"
step "purged; nothing of the package remains"
