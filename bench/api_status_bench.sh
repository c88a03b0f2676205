#!/usr/bin/env bash
# Request rate of the program's "/api/status" under wrk, side by side in the
# same run with nginx serving the same bytes as a static file on another
# loopback port. Prints both rates and their ratio; never fails on speed.
#
#   POLANVIK_BIN=build/polanvik bench/api_status_bench.sh
#   (DURATION=10s CONNECTIONS=50 THREADS=2 ROUNDS=1 by default; more rounds alternate the order)
set -euo pipefail

bin=${POLANVIK_BIN:-$(dirname "$0")/../build/polanvik}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-50}
threads=${THREADS:-2}
rounds=${ROUNDS:-1}
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "api_status_bench: $tool is not installed" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "api_status_bench: no program at $bin" >&2; exit 2; }

work=$(mktemp -d /tmp/polanvik-api-bench-XXXXXX)
chmod 755 "$work" # nginx workers run as another user
app_pid=
nginx_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The program, with nothing to reach outside and no browser to open.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
PATH="$work/bin:$PATH" POLANVIK_CLOUD_HOST=127.0.0.1:9 "$bin" -port 0 >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 200); do
  app_port=$(grep -o 'HTTP 服务器启动在 :[0-9]*' "$work/app.err" | grep -o '[0-9]*$' || true)
  [ -n "$app_port" ] && break
  sleep 0.1
done
[ -n "$app_port" ] || { echo "api_status_bench: the program did not start" >&2; cat "$work/app.err" >&2; exit 1; }
app_url="http://127.0.0.1:$app_port/api/status"

# nginx serving the very bytes the program answers.
mkdir -p "$work/www/api" "$work/nginx"
curl -sf "$app_url" >"$work/www/api/status"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /api/status { default_type application/json; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port/api/status"
for _ in $(seq 100); do curl -sf "$nginx_url" >/dev/null 2>&1 && break; sleep 0.1; done
if ! cmp -s <(curl -sf "$nginx_url") <(curl -sf "$app_url"); then
  echo "api_status_bench: nginx does not serve the program's bytes" >&2
  exit 1
fi

# Requests per second of one wrk run; a warning when any reply was not 2xx.
rate() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "api_status_bench: warning: $(grep 'Non-2xx' <<<"$out" | xargs) from $1" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

echo "wrk -t$threads -c$connections -d$duration, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "body: $(wc -c <"$work/www/api/status") bytes: $(cat "$work/www/api/status")"
app_total=0
nginx_total=0
for round in $(seq "$rounds"); do
  # Alternate the order so that a change in the machine's load hits both alike.
  if ((round % 2)); then
    app_rate=$(rate "$app_url")
    nginx_rate=$(rate "$nginx_url")
  else
    nginx_rate=$(rate "$nginx_url")
    app_rate=$(rate "$app_url")
  fi
  printf 'round %d: polanvik /api/status %10.0f req/s   nginx static %10.0f req/s   ratio %.2f\n' \
    "$round" "$app_rate" "$nginx_rate" "$(python3 -c "print($app_rate / $nginx_rate)")"
  app_total=$(python3 -c "print($app_total + $app_rate)")
  nginx_total=$(python3 -c "print($nginx_total + $nginx_rate)")
done
printf 'polanvik: %.0f req/s   nginx: %.0f req/s   ratio: %.2f (goal >= 0.80)\n' \
  "$(python3 -c "print($app_total / $rounds)")" "$(python3 -c "print($nginx_total / $rounds)")" \
  "$(python3 -c "print($app_total / $nginx_total)")"
printf 'FIGURE status_rps %.0f\nFIGURE nginx_rps %.0f\n' \
  "$(python3 -c "print($app_total / $rounds)")" "$(python3 -c "print($nginx_total / $rounds)")"
