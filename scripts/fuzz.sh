#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them one after the other, each from
# its seed corpus in fuzz/corpus/<target>/.
#   FUZZ_SECONDS  seconds per target (default 600)
#   FUZZ_TARGETS  which targets (default: all four, space-separated)
# New corpus entries go to a temporary directory that is removed at the end;
# crash reproducers are kept in build/fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
if ! command -v clang++-16 >/dev/null; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev >/dev/null
fi
targets=${FUZZ_TARGETS:-"http_request multipart tsa_reply rules"}
seconds=${FUZZ_SECONDS:-600}

build_targets=()
for target in $targets; do
  [ -d "fuzz/corpus/$target" ] || { echo "fuzz.sh: unknown target $target" >&2; exit 2; }
  build_targets+=("${target}_fuzz")
done
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${build_targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Readable stack traces in crash reports (llvm-symbolizer comes with any
# clang of this release).
for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$symbolizer")}
    break
  fi
done
artifacts="$root/build/fuzz/artifacts"
mkdir -p "$artifacts"
for target in $targets; do
  # Inputs must reach past the 64 KiB that one header field may hold.
  max_len=65536
  [ "$target" = http_request ] && max_len=131072
  mkdir -p "$work/$target"
  cp "fuzz/corpus/$target/"* "$work/$target/"
  echo "== $target: $seconds s"
  "$root/build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$work/$target"
  echo "== $target: corpus $(ls "$work/$target" | wc -l) files"
done
