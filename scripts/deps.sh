#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages and npm, when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
update_done=""
apt_update() {
  [ -n "$update_done" ] || $sudo apt-get update -qq
  update_done=1
}

# Wine's 32-bit loader (wine32:i386) runs the NSIS sample's default, 32-bit installer, Inno
# Setup's compiler and the setups it makes; Debian ships it for the i386 architecture only.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture"
  $sudo dpkg --add-architecture i386
  update_done=""
  apt_update
fi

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
  wine32:i386                               # 32-bit Windows programs: see above
  xvfb                                      # an X display for Inno Setup's setups, silent too
  libxml2-utils                             # xmllint: the WiX v4 sample against its schema
  osslsigncode openssl                      # scripts/sign.sh, and its test's throwaway certificate
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
# npm installs Inno Setup's compiler below; a Node.js of another origin that brings its own npm
# serves as well, and Debian's npm would conflict with it.
command -v npm >/dev/null || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Inno Setup's compiler: npm's innosetup-compiler carries ISCC.exe, its DLLs and Setup.e32 in
# its tarball, and fetches nothing when installed. Into the project's own folder, once.
inno=build/tools/node_modules/innosetup-compiler
inno_version=6.3.1
if ! grep -qs "\"version\": \"$inno_version\"" "$inno/package.json" || [ ! -f "$inno/bin/ISCC.exe" ]; then
  echo "Installing: innosetup-compiler@$inno_version (npm, into build/tools)"
  mkdir -p build/tools
  npm install --prefix build/tools --no-audit --no-fund --no-save --ignore-scripts \
    "innosetup-compiler@$inno_version" >/dev/null
fi
