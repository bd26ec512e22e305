#!/usr/bin/env bash
# Installs what is needed, builds the proxy and starts it from build/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
exec build/bin/quillmar
