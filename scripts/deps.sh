#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config          # the native build
  googletest libinih-dev                    # its test framework and settings-file reader
  g++-mingw-w64-x86-64-posix               # the Windows build
  wine wine64                               # runs the Windows build
  python3 python3-pytest                    # the end-to-end scenarios
  clang-14 libclang-rt-14-dev               # the fuzz targets (libFuzzer and its sanitizers)
  libbenchmark-dev libspdlog-dev            # bench/: the trace log against spdlog
  hyperfine time                            # scripts/bench.sh: whole runs
  valgrind                                  # scripts/bench.sh: instructions per trace line
  strace                                    # scripts/crashtest.sh: no disk call escapes the journal
  python3-pefile                            # reads the built exe's headers and resources
  nsis wixl msitools                        # build the sample installers
  libxml2-utils                             # xmllint: the WiX v4 sample against its schema
  osslsigncode openssl                      # scripts/sign.sh, and its test's throwaway certificate
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
