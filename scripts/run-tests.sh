#!/usr/bin/env bash
# Every test: the C++ tests of the native-only code through CTest, then the Python tests
# of the installed package. Does its own set-up first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/setup.sh

cmake -S . -B build/cpp-tests -G Ninja -DQELV_BUILD_MODULES=OFF -DQELV_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure

python -m pytest "$@"
