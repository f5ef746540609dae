#!/usr/bin/env bash
# One installation cycle on a demo machine, on the native build and on the Windows build under
# Wine: BackupData, an "installation" that removes the data folder and empties ActiveDate, then
# RestoreData. Prints the state before and after each step and the trace log of each run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >/dev/null

demo=$(mktemp -d -t carryover-demo-XXXXXX)
trap 'rm -rf "$demo"' EXIT
settings=$'[LOG]\r\nLevel=3\r\nDestination=2\r\nTimeDateFormat=2\r\nLogFile=C:\\logs\\carryover.log\r\n'
registry=$'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\NORVAKE\\DAXO]\r\n"ZivIdoPath"="D:\\\\Data\\\\X7Y8\\\\Zivido"\r\n"ActiveDate"="2026-03-14 09:26:53"\r\n'

heading() { printf '\n=== %s ===\n' "$*"; }

seed_data_folder() { # $1: the host folder that stands for C:
  local data="$1/Program Files/NORVAKE/DAXO/X7Y8"
  mkdir -p "$data/reports/2026" "$data/empty"
  printf 'brightness=42\n' >"$data/settings.txt"
  printf 'quarterly figures\n' >"$data/reports/2026/Résumé ✓.txt"
}

show_state() { # $1: host folder for C:, $2: command that prints a registry value
  echo "data folder:   $(cd "$1/Program Files/NORVAKE/DAXO" 2>/dev/null && find X7Y8 2>/dev/null | sort | tr '\n' ' ')"
  echo "backup folder: $(cd "$1/ProgramData" 2>/dev/null && find X7Y8 2>/dev/null | sort | tr '\n' ' ')"
  echo "ActiveDate:    product: $($2 'SOFTWARE\NORVAKE\DAXO')   backup: $($2 'SOFTWARE\NORVAKE\CreateKey')"
}

run_cycle() { # $1: name, $2: host folder for C:, $3: tool, $4: probe, $5: empties ActiveDate
  local c="$2" tool="$3" probe="$4" empty="$5"
  heading "$1: before"
  show_state "$c" "$probe"
  for step in BackupData install RestoreData; do
    if [ "$step" = install ]; then
      heading "$1: the installation replaces the install folder and empties ActiveDate"
      rm -rf "$c/Program Files/NORVAKE/DAXO"
      mkdir -p "$c/Program Files/NORVAKE/DAXO"
      $empty
    else
      heading "$1: carryover $step"
      $tool "$step"
      cat "$c/logs/carryover.log"
    fi
    echo "--"
    show_state "$c" "$probe"
  done
}

text_of() { # regprobe output -> the value's text
  local out
  out=$("$@")
  case "$out" in
  error=*) echo "(none)" ;;
  *) printf '"%s"' "$(echo "${out##*hex=}" | xxd -r -p | iconv -f UTF-16LE -t UTF-8 | tr -d '\0')" ;;
  esac
}

# --- native build over a stand-in machine folder ---
export CARRYOVER_ROOT="$demo/machine"
mkdir -p "$CARRYOVER_ROOT/C" "$demo/bin"
cp build/native/carryover "$demo/bin/"
printf '%s' "$settings" >"$demo/bin/DbgLog.ini"
printf '%s' "$registry" >"$CARRYOVER_ROOT/registry.reg"
seed_data_folder "$CARRYOVER_ROOT/C"
native_probe() { text_of build/native/regprobe "$1" ActiveDate; }
native_empty() { sed -i '0,/"ActiveDate"="[^"]*"/s//"ActiveDate"=""/' "$CARRYOVER_ROOT/registry.reg"; }
run_cycle "native build (machine at $CARRYOVER_ROOT)" "$CARRYOVER_ROOT/C" "$demo/bin/carryover" \
  native_probe native_empty

# --- Windows build under Wine ---
source scripts/wine-prefix.sh
# The prefix's own trap stops its server; the demo's folder goes with it, on every way out.
trap 'stop_wine; rm -rf "$demo"' EXIT
drive_c="$WINEPREFIX/drive_c"
mkdir -p "$drive_c/demo"
cp build/windows/carryover.exe build/windows/regprobe.exe "$drive_c/demo/"
printf '%s' "$settings" >"$drive_c/demo/DbgLog.ini"
printf '%s' "$registry" >"$demo/seed.reg"
wine reg import "$demo/seed.reg" </dev/null >/dev/null 2>&1
seed_data_folder "$drive_c"
wine_tool() { wine 'C:\demo\carryover.exe' "$@" </dev/null >/dev/null 2>&1; }
wine_probe() { text_of wine 'C:\demo\regprobe.exe' "$1" ActiveDate; }
wine_empty() { wine reg add 'HKLM\SOFTWARE\NORVAKE\DAXO' /v ActiveDate /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1; }
run_cycle "Windows build under Wine" "$drive_c" wine_tool wine_probe wine_empty

