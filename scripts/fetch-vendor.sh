#!/usr/bin/env bash
# Re-fetches the vendored browser files from the npm registry and checks
# them against the SHA-256 sums the repository was built with:
#   htmx 2.0.4 (dist/htmx.min.js of htmx.org@2.0.4)
#   Inter, Latin subset, variable weight
#     (files/inter-latin-standard-normal.woff2 of @fontsource-variable/inter@5.3.0)
# Run with --install to copy them into the source tree after the check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fetch() {  # tarball-url member target licence-target sha256
  local url=$1 member=$2 target=$3 licence=$4 sum=$5
  curl -fsSL "$url" -o "$work/pkg.tgz"
  rm -rf "$work/package" && tar -xzf "$work/pkg.tgz" -C "$work"
  echo "$sum  $work/package/$member" | sha256sum -c --quiet
  if [ "$install" = yes ]; then
    cp "$work/package/$member" "$root/$target"
    cp "$work/package/LICENSE" "$root/$licence"
  fi
  echo "ok  $target"
}

install=no
[ "${1:-}" = "--install" ] && install=yes

fetch https://registry.npmjs.org/htmx.org/-/htmx.org-2.0.4.tgz \
  dist/htmx.min.js internal/web/static/htmx.min.js third_party/htmx/LICENSE \
  e209dda5c8235479f3166defc7750e1dbcd5a5c1808b7792fc2e6733768fb447
fetch https://registry.npmjs.org/@fontsource-variable/inter/-/inter-5.3.0.tgz \
  files/inter-latin-standard-normal.woff2 internal/web/static/fonts/inter-latin.woff2 \
  third_party/inter/LICENSE \
  2c295d99e26dcf357d4d01bcf270fd6924b600c9a13dd8c363ef114f4c6976fa

# The copies in the tree must match too.
(cd "$root" && sha256sum -c --quiet <<SUMS
e209dda5c8235479f3166defc7750e1dbcd5a5c1808b7792fc2e6733768fb447  internal/web/static/htmx.min.js
2c295d99e26dcf357d4d01bcf270fd6924b600c9a13dd8c363ef114f4c6976fa  internal/web/static/fonts/inter-latin.woff2
SUMS
)
echo "vendored files match"
