#!/usr/bin/env bash
# The main job: builds the package (set-up included), then runs the demo on the real path:
# generate a synthetic sweep, write it as an I/Q file, read it back, process it, write the
# products (CfRadial) and draw the picture, all under out/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/setup.sh
python -m qelv --synthetic "$@"
