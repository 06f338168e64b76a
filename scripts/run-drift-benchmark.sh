#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs the drift accuracy-estimation
# benchmark with the arguments given, e.g. --quick, --seed 1, --out table.md.
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$ROOT"
exec "$PY" benchmarks/drift_accuracy.py "$@"
