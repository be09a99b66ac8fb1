#!/usr/bin/env bash
# The Windows installer under Wine, end to end, as a user meets it.
#
#   e2e_installer.sh <update test's work folder> <e2e server program> <helper.exe>
#
# It takes what e2e_update.sh made in its work folder (its fixture): the old
# version's installer (installer-old/) and the maker's release of the next
# version (release/: manifest, fendrel.exe, installer), all Authenticode-signed
# by a throw-away code-signing CA (codesign-ca.pem). In private namespaces, as
# that test runs, with the same update host and a fresh Wine prefix:
#  1. The old installer, silent (/S), installs for the current user: what it
#     did is read back from the prefix (the files, the Start-menu shortcut's
#     target as the shell reads it, the uninstall entry's values in the
#     registry), never from its exit code.
#  2. The installed program starts from the shortcut's target and shows its
#     main window; it updates itself from the update host, in its installed
#     folder, to the signed release.
#  3. The new installer over it keeps config.json and the log, and the
#     uninstall entry names the new version.
#  4. The silent uninstall (the entry's QuietUninstallString) removes the
#     program, its licences, its log, the shortcut and the entry, and keeps
#     config.json.
set -euo pipefail

E2E_TAG=win-installer
HOST=updates.korvant.example
PORT=8443
source "$(dirname "${BASH_SOURCE[0]}")/../update/e2e_common.sh"

fixture=$(realpath -m "$1")
server=$(realpath -m "$2")
helper=$(realpath -m "$3")

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)

# ---------------------------------------------------------------- outside ---
if [ -z "${FENDREL_E2E_INSIDE:-}" ]; then
  [ -x "$wine" ] || skip "Wine (wine64) is missing"
  e2e_namespaces
  [ -x "$server" ] || skip "the update server $server is missing (the dev build's fendrel_update_e2e_server)"
  [ -f "$helper" ] || fail "the helper $helper is missing: build the windows preset"
  [ -f "$fixture/release/manifest.json" ] && [ -f "$fixture/codesign-ca.pem" ] ||
    fail "no release in $fixture: the update's end-to-end test (windows_update_end_to_end) makes it"
  export FENDREL_E2E_INSIDE=1
  exec "${ns[@]}" bash "$0" "$@"
fi

# ----------------------------------------------------------------- inside ---
run_started=$(date +%s)
ip link set lo up
run="$fixture/installer-run"
rm -rf "$run"
mkdir -p "$run/home" "$run/www/fendrel" "$run/pki" "$run/bin"
cp "$helper" "$run/bin/helper.exe"
old_setup=$(ls "$fixture"/installer-old/Korvant-Fendrel-*-windows-x64-setup.exe)
new_setup=$(ls "$fixture"/release/Korvant-Fendrel-*-windows-x64-setup.exe)
new_exe=$(ls "$fixture"/release/fendrel-*-windows-x86_64.exe)
old_version=$(basename "$old_setup" | sed 's/^Korvant-Fendrel-\(.*\)-windows-x64-setup.exe$/\1/')
new_version=$(basename "$new_setup" | sed 's/^Korvant-Fendrel-\(.*\)-windows-x64-setup.exe$/\1/')
new_sum=$(sha256sum <"$new_exe" | cut -d' ' -f1)

# A 64-bit installer: a 32-bit stub under a 64-bit-only Wine exits 0 and installs nothing.
for setup in "$old_setup" "$new_setup"; do
  python3 - "$setup" <<'EOF' || fail "$setup is not a 64-bit Windows program"
import struct, sys
data = open(sys.argv[1], "rb").read(4096)
pe = struct.unpack_from("<I", data, 0x3C)[0]
sys.exit(0 if data[pe:pe + 4] == b"PE\0\0" and struct.unpack_from("<H", data, pe + 4)[0] == 0x8664 else 1)
EOF
done

printf '127.0.0.1 localhost %s\n' "$HOST" >"$run/hosts"
mount --bind "$run/hosts" /etc/hosts
"$server" "$run/www" "$run/pki" "$PORT" "$HOST" rsa 2>>"$run/server.log" &
for _ in $(seq 100); do [ -e "$run/pki/ready" ] && break; sleep 0.1; done
[ -e "$run/pki/ready" ] || fail "the update server did not start: $(cat "$run/server.log")"
cp "$fixture/release/manifest.json" "$fixture/release/$(basename "$new_exe")" "$run/www/fendrel/"

export WINEPREFIX="$run/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export HOME="$run/home"
unset DISPLAY WAYLAND_DISPLAY
"$wine" wineboot --init >"$run/wineboot.log" 2>&1 || fail "wineboot failed: $(cat "$run/wineboot.log")"
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$run/wineboot.log" 2>&1 ||
  fail "could not choose Wine's null display driver"
timeout 60 "$wineserver" -w || true

win_env() { "$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
unix() { "$wine" winepath -u "$1" 2>/dev/null; }
helper() { # the helper's output on standard output; its exit code back
  "$wine" "$run/bin/helper.exe" "$@" 2>&1 | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
helper trust "$("$wine" winepath -w "$run/pki/ca.pem" 2>/dev/null | tr -d '\r')" >/dev/null ||
  fail "the update host's CA could not be added to the Root store"

KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvantFendrel'
entry() { # the value of the uninstall entry's NAME, as the registry holds it
  "$wine" reg query "$KEY" /v "$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
install() { # setup program; the step
  local status=0
  "$wine" "$1" /S >"$run/setup.out" 2>&1 || status=$?
  timeout 60 "$wineserver" -w || true
  [ "$status" -eq 0 ] || fail "$2: the installer ended with $status: $(cat "$run/setup.out")"
}

# --- 1. the silent install, read back from the prefix ---------------------------
step=$(date +%s)
install "$old_setup" "the install"
local_app=$(win_env LOCALAPPDATA)
dir_win="$local_app\\Programs\\Korvant Fendrel"
dir=$(unix "$dir_win")
[ -f "$dir/fendrel.exe" ] || fail "no fendrel.exe in $dir_win: $(find "$run/wineprefix/drive_c/users" -iname '*fendrel*' | head)"
cmp -s "$dir/fendrel.exe" "$fixture/fendrel-old.exe" || fail "the installed fendrel.exe is not the old release's"
[ -f "$dir/uninstall.exe" ] && [ -f "$dir/licenses/Qt-SOURCE.txt" ] && [ -f "$dir/licenses/Sound-SOURCE.txt" ] ||
  fail "the install lacks the uninstaller or the licences: $(ls -R "$dir")"
osslsigncode verify -CAfile "$fixture/codesign-ca.pem" -in "$dir/uninstall.exe" >/dev/null 2>&1 ||
  fail "the uninstaller's Authenticode signature does not verify"
menu=$(win_env APPDATA)'\Microsoft\Windows\Start Menu\Programs\Korvant Fendrel.lnk'
target=$(helper shortcut "$menu") || fail "no Start-menu shortcut: $target"
[ "$target" = "$dir_win\\fendrel.exe" ] || fail "the shortcut points at \"$target\", not \"$dir_win\\fendrel.exe\""
[ ! -e "$(unix "$(win_env USERPROFILE)\\Desktop\\Korvant Fendrel.lnk")" ] ||
  fail "a silent install made the optional desktop shortcut"
for pair in "DisplayName=Korvant Fendrel" "DisplayVersion=$old_version" "Publisher=Korvant" \
  "DisplayIcon=$dir_win\\fendrel.exe,0" "InstallLocation=$dir_win" \
  "UninstallString=\"$dir_win\\uninstall.exe\"" "QuietUninstallString=\"$dir_win\\uninstall.exe\" /S"; do
  got=$(entry "${pair%%=*}")
  [ "$got" = "${pair#*=}" ] || fail "uninstall entry ${pair%%=*}: \"$got\", expected \"${pair#*=}\""
done
size=$(entry EstimatedSize)
[ $((size)) -gt $(($(stat -c %s "$dir/fendrel.exe") / 1024)) ] ||
  fail "EstimatedSize $size KiB is less than fendrel.exe"
say "1. installed into $dir_win; the shortcut and the uninstall entry read back ($(($(date +%s) - step)) s)"

# --- 2. started from the shortcut; it shows its window and updates itself -------
step=$(date +%s)
log="$dir/fendrel.log"
cat >"$dir/config.json" <<EOF
{
  "update_enabled": true,
  "update_auto_install": true,
  "update_url": "https://$HOST:$PORT/fendrel/manifest.json"
}
EOF
(cd "$run/home" && exec "$wine" "$target" >>"$run/program.out" 2>&1) &
pid=$!
wait_for_log "Korvant Fendrel v$old_version starting." 60
shown=$(helper window "Korvant Fendrel" 60) || fail "the installed program shows no main window: $shown"
say "2. started from the shortcut's target; $shown"
wait_for_log "Update applied. Starting the new process and exiting." 120
wait_for_log "Korvant Fendrel v$new_version starting." 60
wait_for_log "Removed previous version file: " 60
[ "$(sha256sum <"$dir/fendrel.exe" | cut -d' ' -f1)" = "$new_sum" ] ||
  fail "the installed fendrel.exe is not the release's after the update"
osslsigncode verify -CAfile "$fixture/codesign-ca.pem" -in "$dir/fendrel.exe" >/dev/null 2>&1 ||
  fail "the updated fendrel.exe's Authenticode signature does not verify"
wait "$pid" || true
"$wineserver" -k 2>/dev/null || true
timeout 30 "$wineserver" -w || true
say "   updated itself in its installed folder to v$new_version, still signed ($(($(date +%s) - step)) s)"

# --- 3. the new installer over it -------------------------------------------------
step=$(date +%s)
cp "$dir/config.json" "$run/config-before.json"
cp "$log" "$run/log-before"
install "$new_setup" "the install over the old version"
cmp -s "$dir/config.json" "$run/config-before.json" || fail "the install over it changed config.json"
cmp -s "$log" "$run/log-before" || fail "the install over it changed the log"
[ "$(entry DisplayVersion)" = "$new_version" ] || fail "the entry still names $(entry DisplayVersion)"
say "3. installed v$new_version over it: config.json and the log kept ($(($(date +%s) - step)) s)"

# --- 4. the silent uninstall ------------------------------------------------------
step=$(date +%s)
quiet=$(entry QuietUninstallString)
uninstaller=${quiet%\" /S}
uninstaller=${uninstaller#\"}
"$wine" "$uninstaller" /S >"$run/uninstall.out" 2>&1 || fail "the uninstaller failed: $(cat "$run/uninstall.out")"
# It runs from a copy in the temporary folder, which ends after it.
timeout 60 "$wineserver" -w || true
left=$(cd "$dir" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./config.json " ] || fail "after the uninstall, the folder holds: $left"
[ ! -e "$(unix "$menu")" ] || fail "the Start-menu shortcut is still there"
"$wine" reg query "$KEY" >/dev/null 2>&1 && fail "the uninstall entry is still there"
say "4. uninstalled silently: only config.json is left ($(($(date +%s) - step)) s)"
say "installed, updated, installed over and uninstalled under Wine in $(($(date +%s) - run_started)) s"
