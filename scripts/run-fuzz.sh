#!/usr/bin/env bash
# Fuzzes the native modules with atheris against the AddressSanitizer/UBSan
# build in .venv-asan.
#
#   scripts/run-fuzz.sh                          every harness for FUZZ_SECONDS (default 60) each
#   scripts/run-fuzz.sh ranges -max_total_time=120
#   scripts/run-fuzz.sh binding -runs=1000000
#   scripts/run-fuzz.sh ranges fuzz/corpus/ranges/crash-<hash>   replays one input
#
# Harnesses: ranges, hostile, violations, authenticator, binding (fuzz/fuzz_<name>.py).
# Anything after the harness name goes to libFuzzer. Each harness keeps its
# corpus in fuzz/corpus/<name> and writes crash artifacts into fuzz/artifacts/<name>.
set -euo pipefail

HARNESSES=(ranges hostile violations authenticator binding)
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SANITIZE=1
source "$ROOT/scripts/setup-env.sh"
cd "$ROOT"

# Pinned: the harnesses rely on Setup's internal_libfuzzer switch.
"$PY" -m pip install --quiet --disable-pip-version-check "atheris==3.1.0"

# The sanitizer environment of run-tests.sh. atheris' own copy of libFuzzer
# goes first in the preload list: the ASan runtime carries empty stand-ins for
# libFuzzer's coverage entry points, and whichever library comes first answers
# for them, so preloading the ASan runtime first would silently drop Python
# coverage. ASan then no longer comes first, which it checks unless told not
# to; and the fuzzers' huge allocations fail instead of aborting.
source "$ROOT/scripts/sanitizer-env.sh"
LIBFUZZER="$("$PY" -c 'import atheris, glob, os; print(glob.glob(os.path.join(os.path.dirname(atheris.__file__), "core_with_libfuzzer*.so"))[0])')"
PRELOAD="$LIBFUZZER:$SANITIZER_RUNTIMES"
export ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0:allocator_may_return_null=1"

run_harness() {
    local name="$1"
    shift
    local script="$ROOT/fuzz/fuzz_$name.py"
    if [[ ! -f "$script" ]]; then
        echo "unknown harness '$name'; one of: ${HARNESSES[*]}" >&2
        return 2
    fi
    local corpus="$ROOT/fuzz/corpus/$name" artifacts="$ROOT/fuzz/artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    local inputs=("$corpus")
    # A file argument replays that input instead of fuzzing the corpus.
    # Inputs are made absolute: a harness may work in a folder of its own.
    local args=()
    for arg in "$@"; do
        if [[ "$arg" != -* ]]; then
            inputs=()
            arg="$(realpath "$arg")"
        fi
        args+=("$arg")
    done
    echo "== $name" >&2
    # LD_PRELOAD is set for the interpreter only, not for this shell's tools.
    # Defaults first: a flag given again on the command line wins. Large limits:
    # the interpreter, pandas and pyspark under ASan start at about 700 MB.
    env LD_PRELOAD="$PRELOAD" "$PY" "$script" -artifact_prefix="$artifacts/" -print_final_stats=1 \
        -max_len=1024 -rss_limit_mb=8192 -malloc_limit_mb=8192 "${args[@]}" "${inputs[@]}"
}

if [[ $# -gt 0 && "$1" != -* ]]; then
    run_harness "$@"
else
    # Every harness runs, also after one of them found something; the exit
    # status then says that one did.
    failed=()
    for name in "${HARNESSES[@]}"; do
        if [[ $# -eq 0 ]]; then
            run_harness "$name" -max_total_time="${FUZZ_SECONDS:-60}" || failed+=("$name")
        else
            run_harness "$name" "$@" || failed+=("$name")
        fi
    done
    if [[ ${#failed[@]} -gt 0 ]]; then
        echo "findings in: ${failed[*]} (see fuzz/artifacts/)" >&2
        exit 1
    fi
fi
