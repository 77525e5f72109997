#!/usr/bin/env bash
# Fails when a C++ file of the back end, its tests or the tools differs from what clang-format makes of
# it with the checkout's .clang-format (each difference is printed as file:line). The generated sources
# live in the build folders, outside these paths; the .inc tables (code points, demo items) keep the
# layout of the data they were made from.
#
# usage: scripts/check-format.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
find apps/shell/src apps/shell/tests tools -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
    -not -path '*/generated/*' -print0 |
  sort -z | xargs -0 -P "$(nproc)" -n 16 clang-format --dry-run -Werror
echo "format check: every file keeps the style"
