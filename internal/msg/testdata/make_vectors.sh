#!/usr/bin/env bash
# Rebuilds the golden .bin vectors from their text-format sources with Google's
# protoc, an encoder independent of ours: every text field is listed explicitly,
# as our encoder writes them all.
set -euo pipefail
cd "$(dirname "$0")"
for src in *.txtpb; do
  case "$src" in
    request_*) type=msg.Request ;;
    response_*) type=msg.Response ;;
    *) echo "unknown vector type: $src" >&2; exit 1 ;;
  esac
  protoc --proto_path=.. --encode="$type" message.proto <"$src" >"${src%.txtpb}.bin"
done
