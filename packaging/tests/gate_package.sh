# The chk-gate package, sourced by package_test.sh after the packages are made
# and unpacked: its control files, its units, its configuration, and its
# installation with dpkg into a scratch root, where the maintainer scripts run.
# Nothing touches the machine's own services: dpkg runs the scripts outside
# that root (DPKG_ROOT set), and systemctl and deb-systemd-invoke are stand-ins
# that note every call, of which there must be none.

# check_gate_package DEB ROOT: DEB is the package, ROOT the tree the packages
# were unpacked into.
check_gate_package() {
  local deb=$1 root=$2
  local ctrl=$work/gate-control
  dpkg-deb -e "$deb" "$ctrl"

  # The configuration is a conffile, and the only file under /etc.
  [ "$(cat "$ctrl/conffiles")" = /etc/chk-gate/chk-gate.toml ] ||
    fail "chk-gate's conffiles: $(cat "$ctrl/conffiles")"
  local etc
  etc=$(grep -E '^\./etc/.*[^/]$' "$work/chk-gate.list" || true)
  [ "$etc" = ./etc/chk-gate/chk-gate.toml ] || fail "chk-gate's files under /etc: $etc"
  cmp -s "$root/etc/chk-gate/chk-gate.toml" "$source/cmd/chk-gate/chk-gate.toml.example" ||
    fail "the packaged configuration is not cmd/chk-gate/chk-gate.toml.example"

  # Maintainer scripts: executable, valid sh, and clean under shellcheck when
  # it is there.
  for s in postinst prerm postrm; do
    [ -x "$ctrl/$s" ] || { fail "chk-gate has no executable $s"; continue; }
    sh -n "$ctrl/$s" 2>"$work/sh.log" || fail "$s is not valid sh: $(cat "$work/sh.log")"
    if command -v shellcheck >/dev/null; then
      shellcheck -s sh "$ctrl/$s" >"$work/sh.log" 2>&1 || fail "shellcheck $s: $(cat "$work/sh.log")"
    fi
  done

  # Every snippet of the tree is among the examples, whichever proxies it has.
  local f
  for f in "$source"/cmd/chk-gate/snippets/*; do
    cmp -s "$f" "$root/usr/share/doc/chk-gate/examples/${f##*/}" ||
      fail "the example ${f##*/} is not cmd/chk-gate/snippets/${f##*/}"
  done

  # The installed program accepts the installed configuration.
  local out
  out=$("$root/usr/sbin/chk-gate" --config "$root/etc/chk-gate/chk-gate.toml" --check-config 2>&1) ||
    fail "chk-gate --check-config of the conffile failed: $out"
  [ "$out" = "chk-gate: configuration OK" ] || fail "chk-gate --check-config printed: $out"

  check_gate_units "$root"
  if [ "$(id -u)" -eq 0 ]; then
    check_gate_dpkg "$deb"
  else
    echo "skipped: installing chk-gate with dpkg --root takes root"
  fi
}

# check_gate_units ROOT: the units as systemd reads them, and the socket that
# the web server connects to outside the service's runtime directory (which
# systemd gives to the service's user and removes when it stops).
check_gate_units() {
  local root=$1
  local units=$root/lib/systemd/system
  local socket_path run_dir
  socket_path=$(sed -n 's/^ListenStream=\(\/.*\)/\1/p' "$units/chk-gate.socket")
  run_dir=$(sed -n 's/^RuntimeDirectory=//p' "$units/chk-gate.service")
  [ -n "$run_dir" ] || fail "chk-gate.service has no RuntimeDirectory"
  case $socket_path in
    "") fail "chk-gate.socket listens on no Unix socket" ;;
    /run/"$run_dir"/*) fail "chk-gate.socket's $socket_path lies in the runtime directory $run_dir" ;;
  esac
  # Each verdict connection may hold a daemon socket as well: under systemd's
  # soft limit of 1024 descriptors, accept fails long before max_connections.
  local conns in_flight nofile
  conns=$(sed -n 's/^max_connections = \([0-9]*\).*/\1/p' "$root/etc/chk-gate/chk-gate.toml")
  in_flight=$(sed -n 's/^max_in_flight = \([0-9]*\).*/\1/p' "$root/etc/chk-gate/chk-gate.toml")
  nofile=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$units/chk-gate.service")
  [ -n "$conns" ] && [ -n "$in_flight" ] || fail "no max_connections or max_in_flight in chk-gate.toml"
  [ -n "$nofile" ] && [ "$nofile" -ge $((conns + in_flight + 64 + 64)) ] ||
    fail "chk-gate.service's LimitNOFILE=${nofile:-(none)} is below $conns connections, $in_flight exchanges and the operations listener's 64"
  if ! grep -qx 'SocketGroup=www-data' "$units/chk-gate.socket" ||
    ! grep -qx 'SocketMode=0660' "$units/chk-gate.socket"; then
    fail "chk-gate.socket is not for the group www-data (mode 0660)"
  fi

  if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: no systemd-analyze to verify the units"
    return
  fi
  # systemd-analyze looks for the programs on this machine: the copies name
  # the unpacked ones.
  local dir=$work/units u
  mkdir -p "$dir"
  for u in chk-gate.service chk-gate.socket chk-gate-ops.socket; do
    sed -e "s|/usr/sbin/chk-gate|$root/usr/sbin/chk-gate|g" -e "s|/etc/chk-gate/|$root/etc/chk-gate/|g" \
      "$units/$u" >"$dir/$u"
  done
  local log=$work/verify.log
  if ! (cd "$dir" && systemd-analyze verify chk-gate.service chk-gate.socket chk-gate-ops.socket) \
    >"$log" 2>&1 || [ -s "$log" ]; then
    fail "systemd-analyze verify: $(cat "$log")"
  fi
  # The hardening as systemd rates it: an exposure of at most 2.0 (the unit
  # has 1.6; a service without hardening 9.6).
  if ! systemd-analyze security --offline=yes --threshold=20 "$dir/chk-gate.service" \
    >"$log" 2>&1; then
    fail "chk-gate.service is less hardened than before: $(tail -n 1 "$log")"
  fi
}

# check_gate_dpkg DEB: installed, reinstalled over an edited configuration,
# removed and purged in a scratch root, with the maintainer scripts run.
check_gate_dpkg() {
  local deb=$1 r=$work/dpkg-root
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers" "$work/shims"
  touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
  local calls=$work/shims.calls c
  for c in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$c" "$calls" >"$work/shims/$c"
    chmod +x "$work/shims/$c"
  done
  # dpkg_root ACTION...: dpkg on the scratch root; the dependencies are this
  # machine's, not the root's.
  dpkg_root() {
    PATH=$work/shims:$PATH run_logged "$work/dpkg.log" dpkg --root="$r" \
      --force-script-chrootless --force-depends --force-confold "$@"
  }

  dpkg_root -i "$deb"
  [ "$(dpkg-query --root="$r" -W -f='${Status}' chk-gate)" = "install ok installed" ] ||
    fail "chk-gate is not installed in the scratch root"
  dpkg-query --root="$r" -W -f='${Conffiles}' chk-gate | grep -q '^ /etc/chk-gate/chk-gate.toml ' ||
    fail "dpkg does not know /etc/chk-gate/chk-gate.toml as a conffile"
  local wants=$r/etc/systemd/system
  for link in sockets.target.wants/chk-gate.socket sockets.target.wants/chk-gate-ops.socket \
    multi-user.target.wants/chk-gate.service; do
    [ "$(readlink "$wants/$link")" = "/lib/systemd/system/${link#*/}" ] ||
      fail "installing did not enable ${link#*/} ($link)"
  done

  # An edited configuration survives a reinstallation and a removal.
  echo '# edited' >>"$r/etc/chk-gate/chk-gate.toml"
  dpkg_root -i "$deb"
  [ "$(tail -n 1 "$r/etc/chk-gate/chk-gate.toml")" = '# edited' ] ||
    fail "reinstalling replaced the edited configuration"
  dpkg_root -r chk-gate
  [ "$(tail -n 1 "$r/etc/chk-gate/chk-gate.toml" 2>/dev/null)" = '# edited' ] ||
    fail "removing the package took the edited configuration"
  [ ! -e "$r/usr/sbin/chk-gate" ] || fail "removing the package left /usr/sbin/chk-gate"
  [ "$(readlink "$wants/chk-gate.service")" = /dev/null ] ||
    fail "removing the package did not mask chk-gate.service"

  # Purge leaves nothing: no configuration, no links, no helper state.
  dpkg_root -P chk-gate
  local left
  left=$(find "$r/etc" "$r/var/lib/systemd" -not -type d 2>/dev/null || true)
  [ -z "$left" ] || fail "purging chk-gate left: $left"
  [ ! -s "$calls" ] || fail "the maintainer scripts touched services: $(cat "$calls")"
}
