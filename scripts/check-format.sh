#!/usr/bin/env bash
# Fails, listing the files, when a C or C++ source under src/, tests/ or bench/ differs
# from .clang-format. Changes nothing; scripts/format.sh formats them.
exec "$(dirname "$0")/format.sh" --check
