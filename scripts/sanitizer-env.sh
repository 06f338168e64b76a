# Sourced by run-tests.sh and run-fuzz.sh: the environment in which the
# interpreter runs the AddressSanitizer/UBSan build in .venv-asan.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded into it: SANITIZER_RUNTIMES is the preload list of the two, for
# the caller to put into LD_PRELOAD for the interpreter (after anything that
# must come first). CPython keeps objects alive at exit by design, so leak
# detection is left to the suite's own leak check (tests/leakcheck.py), which
# ZEMKO_SANITIZE tells that memory is not traced here. Each option string is
# extended by the caller where it needs more.

SANITIZER_RUNTIMES="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export ZEMKO_SANITIZE=1
