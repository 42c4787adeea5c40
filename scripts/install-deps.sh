#!/usr/bin/env bash
# Installs the Debian packages that building and testing acqd need, if any are missing.
# As root it uses apt-get; otherwise it names the packages to install and fails.
#
#   scripts/install-deps.sh          everything: the programs, the tests and the benchmarks
#   scripts/install-deps.sh --demo   only what building the programs needs (scripts/run.sh)
#   scripts/install-deps.sh --windows  the Windows build: the mingw-w64 cross compiler, GoogleTest's
#                                      source and wine, which runs the tests (scripts/test.sh windows)
set -euo pipefail

# The demo plots its recordings, so it needs Python with numpy and matplotlib too.
packages=(cmake g++ make rapidjson-dev python3 python3-numpy python3-matplotlib)
case "${1:-}" in
  --demo) ;;
  # qemu-system-x86 runs the hw tests (tests/hw), which boot a guest on the kernel's own FTDI
  # driver, and e2fsprogs makes and reads the disk images of their power cuts; clang builds the
  # lock-checking configuration and, with its libFuzzer (libclang-rt-dev), the fuzz targets
  # (scripts/fuzz.sh). systemd brings systemd-analyze, -sysusers and -tmpfiles for the package
  # test (label package); on a container it is only installed, never started.
  "") packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3-pytest qemu-system-x86
      e2fsprogs clang libclang-rt-dev systemd) ;;
  # wine64 runs the 64-bit programs; wine provides the wineboot and wineserver commands.
  # The Linux side of the whole-daemon tests (acqd-sim, the test driver) needs g++ and GoogleTest.
  --windows) packages=(cmake make g++ rapidjson-dev libgtest-dev libgmock-dev
      g++-mingw-w64-x86-64-posix googletest wine64 wine) ;;
  *) echo "install-deps.sh: unknown option '$1' (--demo or --windows)" >&2; exit 2 ;;
esac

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

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: ${#missing[@]} Debian package(s) missing: ${missing[*]}"
# apt's own progress lines (one per package fetched, unpacked and set up) show that it works.
echo "install-deps: updating the package lists (apt-get update) ..."
apt-get update
echo "install-deps: downloading and installing (apt-get install; a few minutes on a fresh machine) ..."
apt-get install -y -o Dpkg::Use-Pty=0 "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
