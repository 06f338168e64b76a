#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs the main job.
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$ROOT"
exec "$PY" -m examples.main "$@"
