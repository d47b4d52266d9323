#!/usr/bin/env bash
# A manual page passes groff with all warnings enabled, silently, and its title
# line names the page (its file name, upper case, and section) and the
# project's version. With --program, every option that the program's --help
# lists is in the page; with --keys (a TOML file that sets every key to its
# default), every key is in the page as "key = default".
set -euo pipefail
. "$(dirname "$0")/lib.sh"

warnings=$("$groff" -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
name=$(basename "$page")
title=${name%.*} section=${name##*.}
title=${title^^}
th=$(grep '^\.TH' "$page" || true)
want="^\\.TH ${title//+/\\+} $section \"[0-9-]*\" \"chk ${version//./\\.}\""
[[ $th =~ $want ]] || fail "the .TH line of $page does not name $title $section, chk $version: $th"

# The page as text, each paragraph on one line, so that "key = value" is never
# split; plain ASCII (\- is "-", \(dq is ").
text=$("$groff" -man -Tascii -rLL=2000n -P-cbou "$page" 2>/dev/null)

if [ -n "$program" ]; then
  "$program" --help >/dev/null 2>"$work/help" || fail "$program --help failed"
  options=$(sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p' "$work/help")
  [ -n "$options" ] || fail "$program --help lists no options: $(cat "$work/help")"
  for o in $options; do
    grep -qF -- "--$o" <<<"$text" || fail "$page does not document --$o"
  done
fi

if [ -n "$keys" ]; then
  # Each line of the page, trimmed, and cut at ", " between settings
  # ("uid_cookie = "uid", uid_query = """) but not inside a list's brackets.
  documented=$(sed -e 's/^ *//' -e 's/ *$//' <<<"$text")
  have() {
    local line
    while IFS= read -r line; do
      case $line in
        "$1" | "$1, "* | *", $1" | *", $1, "*) return 0 ;;
      esac
    done <<<"$documented"
    return 1
  }
  n=0
  while IFS= read -r line; do
    # key = value   # comment
    setting=$(sed -e 's/^[[:space:]]*#.*//' -e 's/[[:space:]]#.*$//' -e 's/[[:space:]]*$//' \
      -e 's/[[:space:]]*=[[:space:]]*/ = /' <<<"$line")
    case $setting in
      '') continue ;;
      '['*']') have "$setting" || fail "$page has no section $setting"; continue ;;
    esac
    have "$setting" || fail "$page does not give the default: $setting"
    n=$((n + 1))
  done <"$keys"
  [ "$n" -gt 0 ] || fail "no key in $keys"
fi

finish
