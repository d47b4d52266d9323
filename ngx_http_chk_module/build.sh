#!/bin/bash
# Builds ngx_http_chk_module.so against the nginx source that nginx-dev ships,
# as Debian builds its module packages: a copy of the source configured with
# the archive's own flags (conf_flags, --with-compat) and this module added as
# a dynamic one, then `make modules`. CMake runs it (target ngx_http_chk_module).
#
#   build.sh NGINX_SRC WORK_DIR MODULE_DIR OUT CC CC_OPT LD_OPT INCS DEPS LIBS
#
# The configured copy is kept in WORK_DIR and configured again only when what
# went into its configuration changes; the module is linked afresh every run,
# since nginx's Makefile does not know that the libraries changed.
set -eu
src=$1 work=$2 module=$3 out=$4 cc=$5 cc_opt=$6 ld_opt=$7
CHK_NGX_INCS=$8 CHK_NGX_DEPS=$9
shift 9
CHK_NGX_LIBS=$1
export CHK_NGX_INCS CHK_NGX_DEPS CHK_NGX_LIBS

# NGX_CONF_FLAGS: the flags the archive's nginx was configured with.
. "$src/conf_flags"
# The module's own config script is in it too: a source added there needs the
# copy configured again.
stamp="$src|$module|$(cksum <"$module/config")|$cc|$cc_opt|$ld_opt|$CHK_NGX_INCS|$CHK_NGX_DEPS|$CHK_NGX_LIBS|${NGX_CONF_FLAGS[*]}"
if [ ! -f "$work/objs/Makefile" ] || [ "$(cat "$work/.chk-stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  cp -a "$src/." "$work/"
  (cd "$work" && ./configure --with-cc="$cc" --with-cc-opt="$cc_opt" --with-ld-opt="$ld_opt" \
      "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$module" >configure.log 2>&1) || {
    tail -n 30 "$work/configure.log" >&2
    exit 1
  }
  printf '%s' "$stamp" >"$work/.chk-stamp"
fi
rm -f "$work/objs/ngx_http_chk_module.so"
MAKEFLAGS= make -s -C "$work" -f objs/Makefile modules
cp "$work/objs/ngx_http_chk_module.so" "$out.tmp"
mv "$out.tmp" "$out"
