#!/usr/bin/env bash
# A manual page passes groff with all warnings enabled, silently, and its title
# line names the page (its file name, upper case, and section) and the
# project's version.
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

finish
