#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 and fuzzes the form parser.
#   FUZZ_SECONDS (default 600)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
if ! command -v clang++-16 >/dev/null; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target multipart_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/* "$work/"
"$root/build/fuzz/fuzz/multipart_fuzz" -max_total_time="${FUZZ_SECONDS:-600}" -max_len=65536 \
  -timeout=5 "$work"
