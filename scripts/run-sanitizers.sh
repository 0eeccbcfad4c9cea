#!/usr/bin/env bash
# Sanitized runs (several times slower than the normal tests):
#   address: builds build/asan with AddressSanitizer + UndefinedBehaviorSanitizer and runs
#            the C++ tests and the whole Python suite (fuzzing included) under it;
#   thread:  builds build/tsan with ThreadSanitizer and runs the C++ tests (the worker pool's
#            among them) under it.
# Usage: bash scripts/run-sanitizers.sh [address|thread|all] [pytest arguments...]
# Every report is fatal, so a clean run ends with exit status 0.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
which=${1:-all}
shift || true
source scripts/setup.sh

configure() {  # configure <build dir> <sanitizer> [cmake options...]
  local dir=$1 sanitizer=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELV_BUILD_TESTS=ON \
    -DQELV_SANITIZER="$sanitizer" -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" \
    -DPython_EXECUTABLE="$(command -v python)" "$@" >/dev/null
  cmake --build "$dir"
}

run_address() {
  configure build/asan address
  # The sanitizers abort on their first report (-fno-sanitize-recover, halt_on_error).
  # Leak checking is off: the interpreter keeps its own allocations until exit; growth is
  # what tests/python/test_memory.py checks. Huge requests must fail as bad_alloc
  # (MemoryError), as they do without the sanitizer.
  export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build/asan --output-on-failure
  # The interpreter is not built with ASan: its runtime (and the C++ runtime, whose
  # exceptions it intercepts) must be loaded first. Python objects go through malloc so
  # that ASan sees them too.
  local compiler
  compiler=$(grep -m1 '^CMAKE_CXX_COMPILER:' build/asan/CMakeCache.txt | cut -d= -f2)
  LD_PRELOAD="$("$compiler" -print-file-name=libasan.so) $("$compiler" -print-file-name=libstdc++.so)" \
    PYTHONMALLOC=malloc PYTHONPATH="$root/build/asan/python" \
    python -m pytest -p no:cacheprovider --capture=sys "$@"
}

run_thread() {
  configure build/tsan thread -DQELV_BUILD_MODULES=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build/tsan --output-on-failure
}

case $which in
  address) run_address "$@" ;;
  thread) run_thread ;;
  all) run_thread && run_address "$@" ;;
  *) echo "usage: $0 [address|thread|all] [pytest arguments...]" >&2; exit 2 ;;
esac
