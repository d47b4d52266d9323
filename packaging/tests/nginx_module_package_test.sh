#!/usr/bin/env bash
# libnginx-mod-http-chk as the archive packages nginx modules: made by CPack,
# its fields (the nginx module ABI of the nginx here), exactly its files, the
# loader, the maintainer scripts run into a scratch root (DPKG_ROOT) through
# install, remove, reinstall and purge, and the packaged module loaded by the
# archive's nginx with the shipped example configuration (nginx -t).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

run_logged "$work/cpack.log" "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_COMPONENTS_ALL=ngxmod
deb=$(ls "$work"/out/libnginx-mod-http-chk_"$deb_version"_*.deb)

abi=$(dpkg-query -W -f='${Provides}' nginx | grep -o 'nginx-abi-[^, ]*')
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = libnginx-mod-http-chk ] || fail "Package: $(field Package)"
[ "$(field Section)" = httpd ] || fail "Section: $(field Section)"
[ "$(field Maintainer)" = "$maintainer" ] || fail "Maintainer: $(field Maintainer), want $maintainer"
case ", $(field Depends)," in
  *", $abi,"*) ;;
  *) fail "Depends does not name $abi: $(field Depends)" ;;
esac

dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort >"$work/list"
cat >"$work/want" <<LIST
./usr/lib/nginx/modules/ngx_http_chk_module.so
./usr/share/doc/libnginx-mod-http-chk/changelog.Debian.gz
./usr/share/doc/libnginx-mod-http-chk/copyright
./usr/share/doc/libnginx-mod-http-chk/examples/chk-site.conf
./usr/share/man/man5/ngx_http_chk_module.5.gz
./usr/share/nginx/modules-available/mod-http-chk.conf
LIST
diff -u "$work/want" "$work/list" || fail "the package's files differ"

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
check_debian_docs "$deb" "$root" "$source"
[ "$(cat "$root/usr/share/nginx/modules-available/mod-http-chk.conf")" = \
  "load_module modules/ngx_http_chk_module.so;" ] || fail "the loader names another file"
# The module exports nginx's module tables and nothing of the C++ inside it
# (AddressSanitizer's shadows of those tables aside, in the asan preset).
exports=$(nm -D --defined-only "$root/usr/lib/nginx/modules/ngx_http_chk_module.so" |
  awk '{print $3}' | grep -v '^__odr_asan\.' | sort | tr '\n' ' ')
[ "$exports" = "ngx_http_chk_module ngx_module_names ngx_module_order ngx_modules " ] ||
  fail "the module exports more than nginx's tables: $exports"

link=$root/etc/nginx/modules-enabled/50-mod-http-chk.conf
target=/usr/share/nginx/modules-available/mod-http-chk.conf
DPKG_ROOT=$root sh "$work/control/postinst" configure ""
[ "$(readlink "$link")" = "$target" ] || fail "install: no link to the loader"
DPKG_ROOT=$root sh "$work/control/postrm" remove
[ ! -e "$link" ] && [ -L "$link.removed" ] || fail "remove: the link is not set aside"
DPKG_ROOT=$root sh "$work/control/postinst" configure "$version"
[ "$(readlink "$link")" = "$target" ] || fail "reinstall: the link is not back"
DPKG_ROOT=$root sh "$work/control/postrm" purge
[ ! -e "$link" ] && [ ! -L "$link.removed" ] || fail "purge: a link is left"
# An administrator's own removal survives an upgrade.
DPKG_ROOT=$root sh "$work/control/postinst" configure "$version"
[ ! -e "$link" ] || fail "upgrade: a link the administrator removed is back"

# The archive's nginx loads the packaged module; with no `chk` directive it
# checks nothing, and the example configuration passes nginx's own test. A
# module built with the sanitizers needs their run-time first (CHK_NGX_PRELOAD).
nginx() { LD_PRELOAD=${CHK_NGX_PRELOAD:-} command nginx "$@"; }
mkdir -p "$work/nginx/logs"
sed "s|/var/log/nginx/|$work/nginx/logs/|" \
  "$root/usr/share/doc/libnginx-mod-http-chk/examples/chk-site.conf" >"$work/nginx/site.conf"
cat >"$work/nginx/nginx.conf" <<CONF
load_module $root/usr/lib/nginx/modules/ngx_http_chk_module.so;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/nginx/site.conf;
}
CONF
run_logged "$work/nginx-t.log" nginx -t -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  -e "$work/nginx/logs/error.log"
# A bad value stops nginx at its configuration test, with the reason.
sed 's|chk_action CAPTCHA page 429 captchapage;|chk_action CAPTCHA page 99;|' \
  "$work/nginx/site.conf" >"$work/nginx/bad.conf"
sed -i "s|$work/nginx/site.conf|$work/nginx/bad.conf|" "$work/nginx/nginx.conf"
if out=$(nginx -t -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" 2>&1); then
  fail "nginx -t accepted a status of 99"
fi
# The directive named at its own file and line, in the core's words.
[[ $out == *'"chk_action" directive is invalid: want a status'*'not "99"'*"bad.conf:"* ]] ||
  fail "the refusal does not say why: $out"

# An nginx that loads the module can still use chk-gate's snippets: the two
# name their variables apart, so that installing the package breaks no site.
snippets=$source/cmd/chk-gate/snippets
cat >"$work/nginx/site.conf" <<CONF
upstream chk_gate { server unix:$work/gate.sock; keepalive 16; }
server {
  listen 127.0.0.1:1;
  include $snippets/nginx-server.conf;
  location / {
    include $snippets/nginx-upstream.conf;
    proxy_pass http://127.0.0.1:2;
  }
}
CONF
sed -i "s|$work/nginx/bad.conf|$work/nginx/site.conf|" "$work/nginx/nginx.conf"
run_logged "$work/nginx-t-gate.log" nginx -t -p "$work/nginx" -c "$work/nginx/nginx.conf" \
  -e "$work/nginx/logs/error.log"

finish
