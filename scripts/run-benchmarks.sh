#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs every benchmark once.
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$ROOT"
for bench in benchmarks/bench_*.py; do
    "$PY" "$bench" "$@"
done
