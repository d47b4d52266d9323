#!/usr/bin/env bash
# Installs the Debian packages of the named sets, when any is missing:
#
#   bash scripts/setup.sh [SET...]      SET: build, lint or bench; all three when none
#
#   build   building every preset but bench and running the tests: the compilers,
#           GoogleTest, the reference codec, and the tools that the tests run
#           (python3, groff and man for the manual pages, pkg-config for the
#           installed tree, clang's libFuzzer for scripts/fuzz.sh, dpkg-dev's
#           dpkg-shlibdeps for the Debian packages' library dependencies), and
#           chk-gate's libraries (Boost.Asio/Beast, prometheus-cpp, toml++) and the
#           servers its end-to-end tests start on their own (nginx, caddy):
#           installed without starting their system services; nginx-dev, the
#           source tree and flags that the nginx module is built against; for the
#           chk-gate package's test, systemd's systemd-analyze (its units are
#           verified, never started), init-system-helpers (its maintainer scripts)
#           and shellcheck; h2load (nghttp2-client), the nginx module's HTTP/2 client;
#           haproxy, the front end of the gate's agent family; python3-prometheus-client,
#           the text parser that the module's metrics are read with; lintian for the
#           Debian packages
#   lint    what scripts/lint.sh adds to the build: clang-format, clang-tidy, groff
#   bench   what scripts/bench.sh, bench/gate_bench.sh and bench/module_bench.sh add: Google
#           Benchmark, hyperfine, wrk, valgrind, strace, taskset, file
#
# Each script asks for the sets it uses; without root a missing package is an error
# that names it, and nothing is installed.
set -euo pipefail

set_build=(
  cmake make g++ clang libclang-rt-14-dev python3 pkg-config
  libgtest-dev libgmock-dev googletest protobuf-compiler libprotobuf-dev zlib1g-dev
  groff-base man-db dpkg-dev python3-venv python3-setuptools python3-wheel
  libboost1.81-dev prometheus-cpp-dev libtomlplusplus-dev nginx caddy nginx-dev nghttp2-client
  systemd init-system-helpers shellcheck haproxy python3-prometheus-client lintian
)
set_lint=(clang-format clang-tidy groff-base)
set_bench=(libbenchmark-dev hyperfine valgrind strace util-linux file python3 wrk)

wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=(build lint bench)

packages=()
for name in "${wanted[@]}"; do
  case $name in
    build) packages+=("${set_build[@]}") ;;
    lint) packages+=("${set_lint[@]}") ;;
    bench) packages+=("${set_bench[@]}") ;;
    *)
      echo "setup: unknown package set '$name' (build, lint or bench)" >&2
      exit 2
      ;;
  esac
done

# The status is read whole, not piped into grep -q: grep would stop reading at the
# first match and dpkg-query's status under pipefail would then be SIGPIPE's.
installed() {
  local status
  status=$(dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null) || return 1
  [[ $status == *"install ok installed"* ]]
}

declare -A seen=()
missing=()
for p in "${packages[@]}"; do
  [ -z "${seen[$p]+x}" ] || continue
  seen[$p]=1
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Services (nginx, caddy) are installed, never started: a policy-rc.d that
  # refuses every start, in place only while installing, unless one is there.
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=true
  fi
  status=0
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  if $own_policy; then rm -f "$policy"; fi
  [ "$status" -eq 0 ] || exit "$status"
fi
