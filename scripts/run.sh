#!/usr/bin/env bash
# Sets up the machine, builds acqd and runs it in a working folder of its own (demo-run/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DACQD_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
mkdir -p demo-run/settings demo-run/logs demo-run/data
cd demo-run
exec ../build/acqd "$@"
