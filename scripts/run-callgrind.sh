#!/usr/bin/env bash
# Sets everything up on a fresh machine (valgrind included), then counts the instructions per call of
# every benchmarked operation, three ways: benchmarks/callgrind.py, with the arguments you give it,
# e.g. scripts/run-callgrind.sh --only pindor.merge_ranges --impl native
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$ROOT"
exec "$PY" benchmarks/callgrind.py "$@"
