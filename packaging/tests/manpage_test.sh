#!/usr/bin/env bash
# The manual page passes groff with all warnings enabled, silently.
set -euo pipefail
groff=$1 page=$2
warnings=$("$groff" -man -ww -z "$page" 2>&1) || { echo "$warnings" >&2; exit 1; }
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi
