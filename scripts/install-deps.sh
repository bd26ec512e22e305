#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quillmar need.
# Safe to run again: apt-get only installs what is missing. Needs root (or sudo).
set -euo pipefail
packages=(
  build-essential cmake pkg-config g++ python3 openssl ca-certificates
  liblua5.1-0-dev libsqlite3-dev libbz2-dev libssl-dev rapidjson-dev liburiparser-dev
  libgtest-dev libgmock-dev libbenchmark-dev nginx-light strace clang-format
  chromium chromium-driver python3-selenium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
