#!/usr/bin/env bash
# Installs what is needed, builds everything (tests and benchmarks included) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=${QUILLMAR_BUILD_DIR:-build}
scripts/build.sh "$dir" "$@"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600
