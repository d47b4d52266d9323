#!/usr/bin/env bash
# The manual page passes groff with all warnings enabled, silently, and its
# title line names the project's version.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

warnings=$("$groff" -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
th=$(grep '^\.TH' "$page" || true)
[[ $th =~ ^\.TH\ CHK\ 1\ \"[0-9-]*\"\ \"chk\ ${version//./\\.}\" ]] ||
  fail "the .TH line of $page does not name chk $version: $th"

finish
