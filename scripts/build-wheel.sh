#!/usr/bin/env bash
# Builds the installable wheel into dist/ (or --out DIR), checked and tagged by
# auditwheel. Sets up the environment first, as the other run-* scripts do.
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
exec "$PY" "$ROOT/scripts/build_wheel.py" "$@"
