# Sourced: gives this run a Wine prefix of its own, kept up while the run lasts and stopped (only
# that prefix's wineserver) when the script exits.
wine_dir=$(mktemp -d -t carryover-wine-XXXXXX)
export WINEPREFIX="$wine_dir/prefix" WINEDEBUG=-all
stop_wine() {
  # -k only asks; -w returns once the server and every process of the prefix have gone.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$wine_dir"
}
trap stop_wine EXIT
# A persistent server, started before anything else in the prefix, so that Wine's own background
# processes start once, here, and do not hold a later caller's pipes open.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1
# With Wine's 32-bit loader installed too (scripts/deps.sh adds it for the 32-bit installers),
# plain "wine" starts Wine's own programs (reg, msiexec, cmd) as 32-bit ones, whose registry calls
# land in the 32-bit view. The 64-bit loader runs them as Windows does, and still starts a 32-bit
# program in its own loader.
if [ -x /usr/lib/wine/wine64 ]; then
  wine() { /usr/lib/wine/wine64 "$@"; }
fi
