#!/bin/sh
# Makes a CODEX_HOME in which the real Codex runs turns against the fake model
# server listening on PORT:
#   tests/fakes/codex-home.sh DIR PORT
#   CODEX_HOME=DIR FAKE_MODEL_API_KEY=x TMPDIR=<outside DIR> codex app-server
# A C++ test does the same: write codex-config.toml with PORT replaced to
# DIR/config.toml and set FAKE_MODEL_API_KEY in the child's environment.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 DIR PORT" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
chmod 700 "$1"
sed "s/PORT/$2/" "$here/codex-config.toml" >"$1/config.toml"
