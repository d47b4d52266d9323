#!/usr/bin/env bash
# The README's demo: builds chk and the stub daemon, starts the daemon on a
# temporary socket with a sample verdict table, asks it about a few addresses,
# then stops it. Installs missing Debian packages first when run as root.
#
# Environment: CMAKE_BUILD_PARALLEL_LEVEL (build jobs, $(nproc) when unset).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build

build=build/demo
echo "== building chk and chk-stubd in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCHK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target chk chk-stubd >/dev/null
chk=$build/cmd/chk/chk
stubd=$build/internal/testing/chk-stubd

work=$(mktemp -d)
sock=$work/verdict.sock
stop_daemon() {
  if [ -f "$work/pid" ]; then
    kill "$(cat "$work/pid")" 2>/dev/null || true
    # It removes its socket file on the way out.
    for _ in $(seq 100); do [ -e "$sock" ] || break; sleep 0.05; done
    rm -f "$work/pid"
  fi
}
trap 'stop_daemon; rm -rf "$work"' EXIT

cat >"$work/verdicts" <<'TABLE'
# address        action (a name, or a number)
192.0.2.1        PASS
198.51.100.7     DENY
203.0.113.9      CAPTCHA
2001:db8::1      COUNTRY_BLACK_DENY
# every other address
*                NOTFOUND
TABLE

echo "== starting chk-stubd on $sock with this verdict table:"
sed 's/^/   /' "$work/verdicts"
"$stubd" -s "$sock" -t "$work/verdicts" --background --pid-file "$work/pid" --log "$work/daemon.log"

echo "== asking: $chk -s $sock ADDRESS"
printf '   %-14s %-20s %s\n' ADDRESS "STANDARD OUTPUT" "EXIT STATUS"
for ip in 192.0.2.1 198.51.100.7 203.0.113.9 2001:db8::1 10.1.2.3; do
  out=$("$chk" -s "$sock" "$ip") && status=0 || status=$?
  printf '   %-14s %-20s %s\n' "$ip" "$out" "$status"
done

echo "== and without a daemon (a failure report on standard error, exit status 125):"
"$chk" -s "$work/nobody.sock" 192.0.2.1 2>&1 | sed 's/^/   /' || true
"$chk" -s "$work/nobody.sock" 192.0.2.1 2>/dev/null && status=0 || status=$?
echo "   exit status $status"

stop_daemon
echo "== the daemon's log:"
sed 's/^/   /' "$work/daemon.log"
