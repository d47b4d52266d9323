#!/usr/bin/env bash
# The manual page passes groff with all warnings enabled, silently, and its
# title line names the project's version.
set -euo pipefail
groff=$1 page=$2 version=$3
warnings=$("$groff" -man -ww -z "$page" 2>&1) || { echo "$warnings" >&2; exit 1; }
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
if ! grep -q "^\.TH CHK 1 \"[0-9-]*\" \"chk ${version//./\\.}\"" "$page"; then
  echo "the .TH line of $page does not name chk $version: $(grep '^\.TH' "$page")" >&2
  exit 1
fi
