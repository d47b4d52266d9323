#!/usr/bin/env bash
# The README's site demo: a web site protected by the verdict daemon, in one
# command. Starts the stub daemon (the daemon's stand-in) on a private socket,
# then nginx serving a small site on a free loopback port, protected first by
# the nginx module and then by chk-gate behind nginx's auth_request (the
# shipped snippets); a visitor from 127.0.0.1 is let in and one from 127.0.0.2
# is denied, and what each got is printed. Everything lives under one temporary
# directory, removed on exit with every process the demo started; no system
# service is touched. Installs missing Debian packages first when run as root.
#
# Usage: scripts/demo-site.sh [--module | --gate] [--build DIR]
#   --module, --gate  only that front end (both by default)
#   --build DIR       use the programs of this build directory instead of
#                     building them in build/demo (the test of this script)
# Environment: CMAKE_BUILD_PARALLEL_LEVEL (build jobs, $(nproc) when unset).
set -euo pipefail
cd "$(dirname "$0")/.."

fronts=(module gate)
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --module) fronts=(module) ;;
    --gate) fronts=(gate) ;;
    --build) build=$2; shift ;;
    *) echo "usage: $0 [--module | --gate] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$build" ]; then
  bash scripts/setup.sh build
  build=build/demo
  echo "== building chk-stubd, chk-gate and the nginx module in $build"
  # The compilers' output is shown only when the build fails.
  mkdir -p "$build"
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHK_BUILD_TESTS=OFF &&
    cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
      --target chk-stubd chk-gate ngx_http_chk_module; } >"$build/demo-site-build.log" 2>&1; then
    cat "$build/demo-site-build.log" >&2
    exit 1
  fi
fi
build=$(cd "$build" && pwd)
stubd=$build/internal/testing/chk-stubd
gate=$build/cmd/chk-gate/chk-gate
module=$build/ngx_http_chk_module/ngx_http_chk_module.so
snippets=$PWD/cmd/chk-gate/snippets
# A module built with the sanitizers needs their run-time loaded first.
nginx() { LD_PRELOAD=${CHK_NGX_PRELOAD:-} command nginx "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/chk-demo-site.XXXXXX")
pids=()
cleanup() {
  local pid
  [ -f "$work/nginx.pid" ] && pids+=("$(cat "$work/nginx.pid")")
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  # Each is waited for, so that nothing outlives the demo or its directory.
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for_socket PATH PID: until PATH is a socket, or the process PID is gone.
wait_for_socket() {
  while [ ! -S "$1" ]; do
    kill -0 "$2" 2>/dev/null || { echo "the process $2 ended before $1 appeared" >&2; exit 1; }
    sleep 0.05
  done
}

# A loopback port that nothing listens on now.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

mkdir -p "$work/html" "$work/tmp" "$work/logs"
echo "welcome to the protected site" >"$work/html/index.html"

echo "== starting chk-stubd on $work/verdict.sock: 127.0.0.2 DENY, everyone else PASS"
"$stubd" -s "$work/verdict.sock" -v 127.0.0.2=DENY -d PASS --background \
  --pid-file "$work/stubd.pid" --log "$work/logs/stubd.log"
pids+=("$(cat "$work/stubd.pid")")

# nginx's configuration around SERVER (the site's server block). The workers
# run as whoever runs the demo, so that they reach the private sockets (the
# user directive is ignored with a warning unless that is root).
write_nginx_conf() {
  local head=$1 server=$2
  cat >"$work/nginx.conf" <<CONF
$head
user $(id -un);
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log $work/logs/access.log;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
$server
}
CONF
}

start_nginx() {
  # nginx listens before its master process detaches: the port takes
  # connections once this returns.
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" 2>"$work/logs/nginx.err" || {
    cat "$work/logs/nginx.err" "$work/logs/error.log" >&2
    exit 1
  }
}

stop_nginx() {
  local pid
  pid=$(cat "$work/nginx.pid")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  rm -f "$work/nginx.pid"
}

# visit FRONT FROM WANT: one request from the loopback address FROM; prints
# what the visitor got, and counts an HTTP status other than WANT.
wrong=0
rows=()
visit() {
  local front=$1 from=$2 want=$3 got code body
  # python3 (which the build needs anyway) as the visitor's browser: it can
  # send from any loopback address.
  got=$(python3 - "$from" "$port" <<'VISIT'
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]), timeout=30,
                               source_address=(sys.argv[1], 0))
c.request("GET", "/")
r = c.getresponse()
body = r.read().decode("utf-8", "replace").split("\n")[0]
print(r.status, body)
VISIT
) || got="000 (no answer)"
  code=${got%% *}
  body=${got#* }
  [ -n "$body" ] || body="(no body)"
  case $body in "<"*) body="(nginx's ${code} page)" ;; esac
  rows+=("$(printf '   %-8s %-11s %-6s %s' "$front" "$from" "$code" "$body")")
  if [ "$code" != "$want" ]; then
    echo "== $front: the visitor from $from got $code, not $want" >&2
    wrong=$((wrong + 1))
  fi
}

# Each front end gets a one-second bound on the exchange, not the 50 ms
# default: the demo shows the daemon's verdicts, which a busy machine must not
# turn into the failure policy's.
for front in "${fronts[@]}"; do
  case $front in
    module)
      echo "== nginx on 127.0.0.1:$port with ngx_http_chk_module (chk on; chk_socket ...)"
      write_nginx_conf "load_module $module;" "  server {
    listen 127.0.0.1:$port;
    chk on;
    chk_socket $work/verdict.sock;
    chk_timeout 1s;
    location / { root $work/html; }
  }"
      ;;
    gate)
      echo "== chk-gate on $work/gate.sock, nginx on 127.0.0.1:$port asking it (the shipped snippets)"
      "$gate" -listen "unix:$work/gate.sock" -ops-listen "unix:$work/ops.sock" \
        -daemon-socket "$work/verdict.sock" -exchange-timeout-ms 1000 -threads 1 >"$work/logs/gate.log" 2>&1 &
      gate_pid=$!
      pids+=("$gate_pid")
      wait_for_socket "$work/gate.sock" "$gate_pid"
      write_nginx_conf "" "  upstream chk_gate { server unix:$work/gate.sock; keepalive 16; }
  server {
    listen 127.0.0.1:$port;
    include $snippets/nginx-server.conf;
    location / { root $work/html; }
  }"
      ;;
  esac
  start_nginx
  visit "$front" 127.0.0.1 200
  visit "$front" 127.0.0.2 403
  stop_nginx
done

echo "== what each visitor got:"
printf '   %-8s %-11s %-6s %s\n' FRONT VISITOR STATUS "WHAT THE VISITOR GOT"
printf '%s\n' "${rows[@]}"
echo "== the stub daemon's log:"
sed 's/^/   /' "$work/logs/stubd.log"
if [ "$wrong" -ne 0 ]; then
  echo "== the nginx error log:" >&2
  sed 's/^/   /' "$work/logs/error.log" >&2
  exit 1
fi
