#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (osslsigncode):
#   CARRYOVER_SIGN_PFX=<PKCS#12 file> CARRYOVER_SIGN_PASSWORD=<its password> \
#   [CARRYOVER_SIGN_TIMESTAMP_URL=<RFC 3161 server>] scripts/sign.sh FILE...
# A file that is already signed gets the new signature in place of the old one. Each file is
# signed into a copy that replaces it only when every file is signed: whatever fails, no file
# is changed.
set -euo pipefail

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

(($#)) || fail "usage: scripts/sign.sh FILE..."
[ -n "${CARRYOVER_SIGN_PFX:-}" ] ||
  fail "CARRYOVER_SIGN_PFX is not set: name the PKCS#12 file with the code-signing certificate and its key"
[ -r "$CARRYOVER_SIGN_PFX" ] || fail "cannot read the PKCS#12 file $CARRYOVER_SIGN_PFX"
[ -n "${CARRYOVER_SIGN_PASSWORD+set}" ] ||
  fail "CARRYOVER_SIGN_PASSWORD is not set: the password of $CARRYOVER_SIGN_PFX (empty if it has none)"
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed (scripts/deps.sh installs it)"
for file in "$@"; do
  [ -f "$file" ] && [ -w "$file" ] || fail "$file is not a file that can be replaced"
done

# The password goes through a pipe, never the command line, which other users can read.
password_file() {
  printf '%s' "$CARRYOVER_SIGN_PASSWORD"
}
# Files exported by older Windows tools use ciphers that OpenSSL 3 reads only with -legacy.
opens() {
  openssl pkcs12 -in "$CARRYOVER_SIGN_PFX" -passin fd:3 -noout "$@" 3< <(password_file) 2>/dev/null
}
opens || opens -legacy ||
  fail "cannot open $CARRYOVER_SIGN_PFX with CARRYOVER_SIGN_PASSWORD: wrong password, or not a PKCS#12 file"

signed=()
remove_signed() {
  ((${#signed[@]})) && rm -f -- "${signed[@]}"
  return 0
}
trap remove_signed EXIT

timestamp=()
[ -n "${CARRYOVER_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$CARRYOVER_SIGN_TIMESTAMP_URL")
for file in "$@"; do
  out="$file.signing"
  signed+=("$out")
  rm -f -- "$out"
  osslsigncode sign -pkcs12 "$CARRYOVER_SIGN_PFX" -readpass <(password_file) -h sha256 \
    "${timestamp[@]}" -in "$file" -out "$out" >/dev/null ||
    fail "signing $file failed; no file was changed"
  chmod --reference="$file" -- "$out"
done
for file in "$@"; do
  mv -f -- "$file.signing" "$file"
done
signed=()
echo "sign.sh: signed $*"
