#!/usr/bin/env bash
# The main job: builds the package (set-up included) and processes a synthetic scan.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/setup.sh
python -m qelv "$@"
