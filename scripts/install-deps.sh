#!/usr/bin/env bash
# Installs every Debian package Postwach needs to build, run and test.
# Idempotent: packages already present are left alone, and apt is only
# touched when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libboost-dev libpq-dev postgresql postgresql-contrib
  libssl-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev
  libkainjow-mustache-dev libhpdf-dev libpng-dev libjpeg-dev libicu-dev libcrypt-dev tzdata
  prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpodofo-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-deu tesseract-ocr-eng libfreetype-dev
  wrk nginx-light poppler-utils qpdf openssl chromium fonts-dejavu-core
)
# The browser tests run on Node.js with npm; a Node.js that is already there
# (with its own npm) is used as it is.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
