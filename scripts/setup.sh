#!/usr/bin/env bash
# Brings a fresh machine to a built package: Debian headers, a Python 3.11 virtual
# environment in .venv with the build and test tools, and the package installed into it.
# Safe to run again: it installs only what is missing and rebuilds incrementally.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

debian_packages=(libeigen3-dev gemmi-dev libgtest-dev libsleef-dev)
missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
  echo "Creating .venv with python3.11"
  python3.11 -m venv .venv
fi
export PATH="$root/.venv/bin:$PATH"
python -m pip install -q --disable-pip-version-check -r requirements/dev.txt ${QELV_EXTRA_REQUIREMENTS:-}
echo "Building and installing the package"
python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
