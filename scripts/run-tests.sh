#!/usr/bin/env bash
# Sets everything up on a fresh machine, then runs the test suite.
# SANITIZE=1 runs it against an AddressSanitizer/UBSan build.
source "$(dirname "${BASH_SOURCE[0]}")/setup-env.sh"
cd "$ROOT"
# House style first: the formatters' layout and the linter, on all the
# Python and C++ code.
"$PY" -m ruff format --check --quiet
"$PY" -m ruff check --quiet
# The type checker, strict, on the package's Python code, the stubs, examples, benchmarks and the
# plain-Python twins of the native modules.
"$PY" -m mypy
find runtime src tests \( -name '*.cpp' -o -name '*.hpp' \) -print0 | xargs -0 "$VENV/bin/clang-format" --dry-run --Werror
if [[ "${SANITIZE:-0}" == "1" ]]; then
    source "$ROOT/scripts/sanitizer-env.sh"
    export LD_PRELOAD="$SANITIZER_RUNTIMES"
fi
exec "$PY" -m pytest "$@"
