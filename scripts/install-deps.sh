#!/usr/bin/env bash
# Installs the Debian packages that building and testing acqd need, if any are missing.
# As root it uses apt-get; otherwise it names the packages to install and fails.
set -euo pipefail

packages=(cmake g++ make rapidjson-dev libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-dev)  # clang and its libFuzzer for scripts/fuzz.sh

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "acqd needs these Debian packages: ${missing[*]}" >&2
  echo "Install them as root:  apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
