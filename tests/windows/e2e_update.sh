#!/usr/bin/env bash
# The Windows program updates itself for real, under Wine, end to end.
#
#   e2e_update.sh <source folder> <work folder> <e2e server program> <helper.exe> [<MinGW prefix>]
#
# As tests/update/e2e_update.sh does for Linux: a throw-away maker's key from
# `tools/release keygen`; the old copy is a packaged fendrel.exe built from a
# copy of the source tree with that public key; the new one is the maker's
# Windows release of the next version (`tools/release --platforms windows`),
# whose output folder the update host serves unchanged. Both builds share one
# build folder in the work folder, so a later run only recompiles what the
# version touches. The update host is the Linux e2e server of the dev build
# (the third argument); the helper is fendrel_windows_e2e_helper.exe, which
# asks Windows what the test must ask it (certificate store, delete, rename,
# holding a file open).
#
# Everything runs in private mount, network and process namespaces, where the
# update host resolves to 127.0.0.1 through a bind-mounted /etc/hosts (Wine
# resolves names through the host's resolver). Trust is Windows' own: the
# test CA goes into the Root store of a fresh Wine prefix through the helper,
# and the host's certificate store is left alone (Wine would copy it into its
# Root store). Leaving the namespaces ends every process started in them.
#
# The program lies on Z: (the Linux file system) and Windows' temporary folder
# on C: (the Wine prefix), so the swap copies the download across volumes.
# The program is started headless, with Wine's null display driver.
#
# In order, each run of the old copy checking 20 s after it starts:
#  1. The test CA: an issuer Windows does not know is not trusted; once it is
#     in the Root store, the update host's certificate is.
#  2. A host whose certificate comes from another, unknown CA: whether the
#     program refuses it is reported as found (Wine's Schannel may not check
#     the chain). Meanwhile Windows' rules on the running fendrel.exe: it
#     cannot be deleted, it can be renamed (and is renamed back).
#  3. Another program holds fendrel.exe open: the swap fails cleanly, the old
#     copy keeps running and its file stays whole.
#  4. The executable altered by one byte, with the release's manifest (the
#     digest refuses it) and with a digest made to match (the signature
#     refuses it); the release offered as a later version than it was signed
#     for, and signed over its bytes as the release tool did before the update
#     statement (both refused for their signature).
#  5. The real release: the old copy downloads, verifies, renames itself
#     aside, starts the new copy and ends; the new copy removes
#     "fendrel.exe.old" at its start, and its own running file cannot be
#     deleted either.
# The file's SHA-256 is checked after each step.
#
# The release is Authenticode-signed with a throw-away code-signing CA's
# certificate: the signatures of fendrel.exe and of the installer verify
# against that CA, an altered byte fails them, and the manifest's digest is
# that of the signed file. The old copy is also made into an installer.
# e2e_installer.sh installs both (its fixture is this test's work folder).
set -euo pipefail

E2E_TAG=win-e2e
HOST=updates.korvant.example
PORT=8443
STRANGER_PORT=8444
source "$(dirname "${BASH_SOURCE[0]}")/../update/e2e_common.sh"

source_dir=$(realpath "$1")
work=$(realpath -m "$2")
server=$(realpath -m "$3")
helper=$(realpath -m "$4")
mingw_prefix="${5:-}"

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)

# ---------------------------------------------------------------- outside ---
if [ -z "${FENDREL_E2E_INSIDE:-}" ]; then
  [ -x "$wine" ] || skip "Wine (wine64) is missing"
  e2e_namespaces
  [ -x "$server" ] ||
    skip "the update server $server is missing (cmake --preset dev && cmake --build build/dev --target fendrel_update_e2e_server)"
  [ -f "$helper" ] || fail "the helper $helper is missing: build the windows preset"
  [ -n "$mingw_prefix" ] || mingw_prefix=$(bash "$source_dir/tools/windows-deps" --prefix)
  [ -e "$mingw_prefix/.complete" ] ||
    skip "the Windows libraries are missing in $mingw_prefix (tools/windows-deps builds them)"
  export FENDREL_MINGW_PREFIX="$mingw_prefix"
  mkdir -p "$work"

  started=$(date +%s)
  build="$work/build-windows"
  e2e_prepare "$source_dir" "$work"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DFENDREL_MINGW_PREFIX="$mingw_prefix" \
    -DFENDREL_PACKAGED=ON -DFENDREL_BUILD_TESTS=OFF -DFENDREL_BUILD_BENCH=OFF \
    -DFENDREL_UPDATE_PUBLIC_KEY="$FENDREL_UPDATE_PUBLIC_KEY" >"$work/configure.log" 2>&1 ||
    fail "configure failed: $work/configure.log"
  nice -n 10 cmake --build "$build" --target fendrel -j2 >"$work/build-old.log" 2>&1 ||
    fail "build failed: $work/build-old.log"
  cp "$build/fendrel.exe" "$work/fendrel-old.exe"
  # A throw-away code-signing CA and the maker's certificate from it, outside
  # the source tree (tools/codesign refuses one inside); the CA's certificate
  # stays for the installer test.
  codesign_pki=$(mktemp -d)
  (
    cd "$codesign_pki"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj "/CN=Throw-away code-signing CA" -addext "basicConstraints=critical,CA:true" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Korvant (test)"
    printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext.cnf
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem \
      -days 2 -extfile ext.cnf
  ) >"$work/codesign-pki.log" 2>&1 || fail "the code-signing certificate: $(cat "$work/codesign-pki.log")"
  cp "$codesign_pki/ca.pem" "$work/codesign-ca.pem"
  codesign=(--cert "$codesign_pki/signer.pem" --key "$codesign_pki/signer.key" --ca "$work/codesign-ca.pem")
  # The old copy as a user installs it: signed, in its installer.
  rm -rf "$work/installer-old"
  "$src/tools/codesign" "${codesign[@]}" "$work/fendrel-old.exe" >"$work/installer-old.log" 2>&1 &&
    python3 "$src/tools/windows-installer" "$work/fendrel-old.exe" "$work/installer-old" \
      "${codesign[@]/#--/--sign-}" >>"$work/installer-old.log" 2>&1 ||
    { rm -rf "$codesign_pki"; fail "the old copy's installer: $(cat "$work/installer-old.log")"; }
  first=$(date +%s)
  # The new version is the maker's Windows release, made by the release tool
  # in the same build folder.
  printf 'End-to-end test build for Windows.\n' >"$work/notes.txt"
  rm -rf "$work/release"
  status=0
  bash "$source_dir/tools/release" "$new_version" --platforms windows \
    --key "$keys/fendrel-update.key" --base-url "https://$HOST:$PORT/fendrel" \
    --notes "$work/notes.txt" --work "$work" --out "$work/release" \
    --codesign-cert "$codesign_pki/signer.pem" --codesign-key "$codesign_pki/signer.key" \
    --codesign-ca "$work/codesign-ca.pem" >"$work/release.log" 2>&1 ||
    status=$?
  # The signature the release tool made before the update statement: over the file's bytes.
  if [ "$status" -eq 0 ]; then
    openssl pkeyutl -sign -rawin -inkey "$keys/fendrel-update.key" \
      -in "$work/release/fendrel-$new_version-windows-x86_64.exe" -out "$work/file-bytes.sig" ||
      status=$?
  fi
  rm -rf "$keys" "$codesign_pki"
  [ "$status" -eq 0 ] || fail "the release failed: $(cat "$work/release.log")"
  cp "$work/release/fendrel-$new_version-windows-x86_64.exe" "$work/fendrel-new.exe"
  say "builds: v$old_version in $((first - started)) s, release v$new_version in $(($(date +%s) - first)) s"
  say "sizes: fendrel.exe v$old_version $(stat -c %s "$work/fendrel-old.exe") bytes, v$new_version $(stat -c %s "$work/fendrel-new.exe") bytes"
  cmp -s "$work/fendrel-old.exe" "$work/fendrel-new.exe" && fail "the two builds are the same file"
  python3 - "$work/release/manifest.json" <<'EOF' || fail "the release's manifest has no windows entry alone"
import json, sys
m = json.load(open(sys.argv[1]))
sys.exit(0 if "windows" in m and "linux" not in m else 1)
EOF
  # Authenticode: signed before the digest, the installers too, each checked
  # against the CA alone; one altered byte fails the check.
  setup="$work/release/Korvant-Fendrel-$new_version-windows-x64-setup.exe"
  for signed in "$work/fendrel-old.exe" "$work/fendrel-new.exe" "$setup" "$work/installer-old/"*-setup.exe; do
    verified=$(osslsigncode verify -CAfile "$work/codesign-ca.pem" -in "$signed" 2>&1) ||
      fail "$signed: the Authenticode signature does not verify: $verified"
    altered_copy "$signed" "$work/altered.exe"
    osslsigncode verify -CAfile "$work/codesign-ca.pem" -in "$work/altered.exe" >/dev/null 2>&1 &&
      fail "$signed altered by one byte still verifies"
  done
  rm -f "$work/altered.exe"
  grep -qF "\"sha256\": \"$(sha256sum <"$work/fendrel-new.exe" | cut -d' ' -f1)\"" \
    "$work/release/manifest.json" || fail "the manifest's digest is not that of the signed fendrel.exe"
  say "Authenticode: fendrel.exe v$old_version and v$new_version and both installers verify against the test CA, not once altered; the manifest's digest is the signed file's"
  say "the installer: $(stat -c %s "$setup") bytes"

  export FENDREL_E2E_INSIDE=1 FENDREL_E2E_NEW_VERSION="$new_version" FENDREL_E2E_OLD_VERSION="$old_version"
  exec "${ns[@]}" bash "$0" "$@"
fi

# ----------------------------------------------------------------- inside ---
run_started=$(date +%s)
ip link set lo up

run="$work/run"
rm -rf "$run"
mkdir -p "$run/app" "$run/home" "$run/www/fendrel" "$run/pki" "$run/stranger-pki" "$run/bin"
app="$run/app"
exe="$app/fendrel.exe"
log="$app/fendrel.log"
cp "$work/fendrel-old.exe" "$exe"
cp "$helper" "$run/bin/helper.exe"
old_sum=$(sha256sum <"$work/fendrel-old.exe" | cut -d' ' -f1)
new_sum=$(sha256sum <"$work/fendrel-new.exe" | cut -d' ' -f1)
new_version=$FENDREL_E2E_NEW_VERSION
old_version=$FENDREL_E2E_OLD_VERSION

printf '127.0.0.1 localhost %s\n' "$HOST" >"$run/hosts"
mount --bind "$run/hosts" /etc/hosts

start_server() { # pki folder, port
  # RSA keys: Wine's crypt32 misreads some ECDSA signatures (see test_pki.h).
  "$server" "$run/www" "$1" "$2" "$HOST" rsa 2>>"$run/server.log" &
  for _ in $(seq 100); do [ -e "$1/ready" ] && break; sleep 0.1; done
  [ -e "$1/ready" ] || fail "the update server did not start: $(cat "$run/server.log")"
}
# The update host, and a stranger for the same name whose CA nobody trusts.
start_server "$run/pki" "$PORT"
start_server "$run/stranger-pki" "$STRANGER_PORT"

# --- Wine: a fresh prefix of this run's own, headless ---------------------------
export WINEPREFIX="$run/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export HOME="$run/home"
unset DISPLAY WAYLAND_DISPLAY
wine_started=$(date +%s)
"$wine" wineboot --init >"$run/wineboot.log" 2>&1 || fail "wineboot failed: $(cat "$run/wineboot.log")"
# Windows without a display: Wine's null driver gives windows that nobody sees.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>"$run/wineboot.log" 2>&1 ||
  fail "could not choose Wine's null display driver"
timeout 60 "$wineserver" -w || true
temp=$("$wine" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
temp=$("$wine" winepath -u "$temp" 2>/dev/null)
[ -d "$temp" ] || fail "no temporary folder in the Wine prefix: \"$temp\""
say "Wine prefix made in $(($(date +%s) - wine_started)) s"

win() { # a Windows path of a Linux one
  "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'
}
helper() { # the helper's command; its output goes to the test's, its exit code back
  local out status=0
  out=$("$wine" "$run/bin/helper.exe" "$@" 2>&1) || status=$?
  printf '%s\n' "$out" | tr -d '\r' | sed 's/^/    helper: /'
  return "$status"
}
expect_helper() { # expected exit code; the helper's command
  local want="$1" status=0
  shift
  helper "$@" || status=$?
  [ "$status" -eq "$want" ] || fail "helper $1: exit code $status, expected $want"
}
exe_win=$(win "$exe")
sum_is() { # expected digest; the step it follows
  [ "$(sha256sum <"$exe" | cut -d' ' -f1)" = "$1" ] || fail "after $2, $exe is not the file it should be"
}

# --- 1. the test CA in Windows' Root store ---------------------------------------
step=$(date +%s)
server_cert=$(win "$run/pki/server.pem")
expect_helper 1 chain "$server_cert" "$HOST"
expect_helper 0 trust "$(win "$run/pki/ca.pem")"
expect_helper 0 chain "$server_cert" "$HOST"
expect_helper 1 chain "$(win "$run/stranger-pki/server.pem")" "$HOST"
expect_helper 1 chain "$server_cert" "other.$HOST"
say "1. the test CA is in the Root store and trusted for $HOST only; the stranger's is not ($(($(date +%s) - step)) s)"

# --- the program's stage ---------------------------------------------------------
printf 'no\n' >"$app/menu_entry_asked"
configure() { # manifest port; whether to install by itself (true or false)
  cat >"$app/config.json" <<EOF
{
  "update_enabled": true,
  "update_auto_install": $2,
  "update_url": "https://$HOST:$1/fendrel/manifest.json"
}
EOF
}

release_name="fendrel-$new_version-windows-x86_64.exe"
start_old_copy() {
  (cd "$app" && exec env -i PATH="$PATH" HOME="$HOME" WINEPREFIX="$WINEPREFIX" WINEDEBUG="$WINEDEBUG" \
    WINEARCH="$WINEARCH" WINEDLLOVERRIDES="$WINEDLLOVERRIDES" "$wine" "$exe" >>"$run/program.out" 2>&1) &
  pid=$!
  started_at=$(date +%s)
}

# Nothing of the updater's is left: no download in the temporary folder, no
# unfinished copy beside the program, no previous version.
nothing_left() { # the step
  local left
  left=$(find "$temp" "$app" -maxdepth 1 \( -name 'fendrel_update_*' -o -name 'fendrel.exe.new_*' \
    -o -name 'fendrel.exe.old' \) -printf '%f ')
  [ -z "$left" ] || fail "after $1, left behind: $left"
}

stop_old_copy() { # the label the log is kept under
  kill -0 "$pid" 2>/dev/null || fail "the old copy ended by itself"
  kill "$pid"
  wait "$pid" || true
  # Until Wine has seen it go (its one-copy lock with it): the wine server
  # ends a few seconds after its last program.
  timeout 30 "$wineserver" -w || true
  mv "$log" "$run/$1.log"
}

# --- 2. a stranger's certificate; Windows' rules on the running program ----------
step=$(date +%s)
offer "$work/fendrel-new.exe"
configure "$STRANGER_PORT" false
start_old_copy
wait_for_log "Korvant Fendrel v$old_version starting." 60
say "2. old copy up in $(($(date +%s) - started_at)) s; its check runs 20 s after start"
expect_helper 1 delete "$exe_win"
[ -f "$exe" ] || fail "the running fendrel.exe was deleted"
expect_helper 0 rename "$exe_win" "$exe_win.renamed"
kill -0 "$pid" 2>/dev/null || fail "the old copy ended when its file was renamed"
expect_helper 0 rename "$exe_win.renamed" "$exe_win"
sum_is "$old_sum" "the renames"
say "   the running fendrel.exe: delete refused, rename done and undone"
for _ in $(seq 600); do
  grep -qE "Update check failed|Update available: v" "$log" 2>/dev/null && break
  sleep 0.1
done
if grep -q "Update check failed" "$log"; then
  say "   the stranger's certificate was refused: $(grep -m1 "Update check failed" "$log" | sed 's/.*Update check failed: //')"
elif grep -q "Update available: v$new_version" "$log"; then
  # Found, not assumed: curl on Schannel leaves the chain to Schannel, and
  # Wine's Schannel does not check it. Windows does (the helper's "chain").
  say "   NOTE: under Wine the program read the manifest from a host whose certificate comes from an unknown CA: Wine's Schannel does not check the server's chain"
else
  fail "the check against the stranger said nothing: $(cat "$log")"
fi
stop_old_copy stranger
sum_is "$old_sum" "the check against the stranger"
nothing_left "the check against the stranger"
say "   ($(($(date +%s) - step)) s)"

# --- 3. fendrel.exe held open by another program ---------------------------------
step=$(date +%s)
configure "$PORT" true
start_old_copy
wait_for_log "Korvant Fendrel v$old_version starting." 60
rm -f "$run/held" "$run/release-it"
"$wine" "$run/bin/helper.exe" hold "$exe_win" "$(win "$run")\\held" "$(win "$run")\\release-it" \
  >"$run/hold.out" 2>&1 &
holder=$!
for _ in $(seq 300); do [ -e "$run/held" ] && break; sleep 0.1; done
[ -e "$run/held" ] || fail "the helper could not hold fendrel.exe: $(cat "$run/hold.out")"
say "3. fendrel.exe held open by another program (read, no sharing but reading)"
wait_for_log "Update available: v$new_version" 90
wait_for_log "[ERROR] Could not install the update: " 60
say "   $(grep -m1 -F "[ERROR] Could not install the update: " "$log" | sed 's/.*\[ERROR\] //')"
sum_is "$old_sum" "a swap refused by Windows"
[ ! -e "$exe.old" ] || fail "fendrel.exe.old is there after a refused swap"
kill -0 "$pid" 2>/dev/null || fail "the old copy ended after a refused swap"
touch "$run/release-it"
wait "$holder" || fail "the helper's hold ended badly: $(cat "$run/hold.out")"
stop_old_copy held
nothing_left "a swap refused by Windows"
say "   refused cleanly: the old copy kept running, its file whole, nothing left behind ($(($(date +%s) - step)) s)"

# --- 4. altered executables ------------------------------------------------------
altered_copy "$work/fendrel-new.exe" "$run/tampered.exe"
refused() { # what the log must hold; the label of the case; the log's name; the version offered
  step=$(date +%s)
  start_old_copy
  wait_for_log "Update available: v${4:-$new_version}" 90
  wait_for_log "$1" 60
  sum_is "$old_sum" "$2"
  kill -0 "$pid" 2>/dev/null || fail "the old copy ended after a refused update"
  stop_old_copy "$3"
  nothing_left "$2"
  say "4. $2: refused; fendrel.exe unchanged ($(($(date +%s) - step)) s)"
}
offer "$run/tampered.exe"
refused "[ERROR] Could not install the update: Checksum mismatch." "altered, release manifest" tampered
grep -qF "  expected: $new_sum" "$run/tampered.log" || fail "the mismatch does not name the expected digest"
offer "$run/tampered.exe" match
refused "WARNING updater: Refused update v$new_version: its signature does not match" \
  "altered, digest made to match" unsigned
later=$(raised "$new_version")
offer "$work/fendrel-new.exe"
edit_manifest version "$later"
refused "WARNING updater: Refused update v$later: its signature does not match version $later of the windows program" \
  "the release offered as v$later" rollback "$later"
offer "$work/fendrel-new.exe"
edit_manifest signature "$(base64 -w0 "$work/file-bytes.sig")"
refused "WARNING updater: Refused update v$new_version: it is signed over the file alone" \
  "signed over the file's bytes" file-bytes

# --- 5. the real update ----------------------------------------------------------
step=$(date +%s)
offer "$work/fendrel-new.exe"
start_old_copy
say "5. old copy started (good offer)"
wait_for_log "Update applied. Starting the new process and exiting." 120
swapped=$(date +%s)
wait_for_log "Update applied. Exiting so the new version can take over." 10
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the old copy did not end within 15 s of the swap"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the old copy ended with status $status"
sum_is "$new_sum" "the swap"
wait_for_log "Korvant Fendrel v$new_version starting." 60
wait_for_log "Removed previous version file: " 60
grep -F "Removed previous version file: " "$log" | grep -q 'fendrel\.exe\.old' ||
  fail "the new copy removed another file: $(grep -F "Removed previous version file: " "$log")"
[ ! -e "$exe.old" ] || fail "fendrel.exe.old is still there"
say "   swapped $((swapped - step)) s after the start; v$new_version up and fendrel.exe.old removed $(($(date +%s) - swapped)) s after the swap"
nothing_left "the update"
expect_helper 1 delete "$exe_win"
sum_is "$new_sum" "deleting the running new copy"
say "   the running new copy's file cannot be deleted either"
say "updated to v$new_version under Wine; inside the namespaces $(($(date +%s) - run_started)) s"
