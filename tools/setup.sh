#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libfmt-dev libssl-dev openssl libcurl4-openssl-dev libzstd-dev zstd
  nlohmann-json3-dev libyaml-dev libicu-dev libmd4c-dev
  libboost1.81-dev libboost-url1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-svg-dev libgl-dev fonts-inter fonts-dejavu-core
  libx11-dev xvfb x11-utils x11-xkb-utils x11-xserver-utils qt6-translations-l10n
  nginx-light util-linux ca-certificates aria2 mold
  clang-16 libclang-rt-16-dev
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node 20 runs the real JavaScript clients of the tests; Debian's nodejs and npm where no
# node is installed yet.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
