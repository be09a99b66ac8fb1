#!/usr/bin/env bash
# Updates a packaged build for real, end to end.
#
#   e2e_update.sh <source folder> <work folder> <e2e server program>
#
# A throw-away maker's key is made with `tools/release keygen`. The old copy is
# a packaged build of a copy of the source tree with that public key; the new
# one is the maker's release of the next version (the last number raised), made
# by `tools/release` with the private key, whose output folder (manifest and
# executable) the update host serves unchanged. The build folder stays in the
# work folder, so a later run only recompiles what the version touches.
#
# The program is run unchanged: it reads its manifest address from the
# config.json beside it and trusts the system store. So the test runs it in
# private mount, network and process namespaces where the update host resolves
# to 127.0.0.1 (a bind-mounted /etc/hosts) and the test CA is the system trust
# store (bind-mounted over /etc/ssl/certs/ca-certificates.crt). Leaving the
# namespace ends every process started in it, the new copy included.
#
# The temporary folder is a tmpfs there, so the swap crosses file systems.
#
# First the executable altered by one byte is offered, with the release's
# manifest (the digest refuses it) and with a manifest whose digest was made to
# match (the signature refuses it); then the release itself as a later version
# than it was signed for, and with a signature over its bytes, as the release
# tool made them before the update statement. None may reach the executable's
# path.
# Then the real release: the old copy downloads, verifies, swaps, starts the
# new copy and ends, and the new copy removes "<exe>.old" at its start.
set -euo pipefail

E2E_TAG=e2e
HOST=updates.korvant.example
PORT=8443
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh"

source_dir=$(realpath "$1")
work=$(realpath -m "$2")
server=$(realpath "$3")

# ---------------------------------------------------------------- outside ---
if [ -z "${FENDREL_E2E_INSIDE:-}" ]; then
  e2e_namespaces
  mkdir -p "$work"

  started=$(date +%s)
  build="$work/build"
  e2e_prepare "$source_dir" "$work"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENDREL_PACKAGED=ON \
    -DFENDREL_BUILD_TESTS=OFF -DFENDREL_BUILD_BENCH=OFF \
    -DFENDREL_UPDATE_PUBLIC_KEY="$FENDREL_UPDATE_PUBLIC_KEY" >"$work/configure.log" ||
    fail "configure failed: $work/configure.log"
  ninja -C "$build" -j2 fendrel >"$work/build-old.log" || fail "build failed: $work/build-old.log"
  cp "$build/fendrel" "$work/fendrel-old"
  first=$(date +%s)
  # The new version is the maker's release, made by the release tool in the same build folder.
  printf 'End-to-end test build.\n' >"$work/notes.txt"
  rm -rf "$work/release"
  status=0
  bash "$source_dir/tools/release" "$new_version" --key "$keys/fendrel-update.key" \
    --base-url "https://$HOST:$PORT/fendrel" --notes "$work/notes.txt" --work "$work" \
    --out "$work/release" >"$work/release.log" 2>&1 || status=$?
  # The signature the release tool made before the update statement: over the file's bytes.
  if [ "$status" -eq 0 ]; then
    openssl pkeyutl -sign -rawin -inkey "$keys/fendrel-update.key" \
      -in "$work/release/fendrel-$new_version-linux-x86_64" -out "$work/file-bytes.sig" ||
      status=$?
  fi
  rm -rf "$keys"
  [ "$status" -eq 0 ] || fail "the release failed: $(cat "$work/release.log")"
  cp "$work/release/fendrel-$new_version-linux-x86_64" "$work/fendrel-new"
  say "builds: v$old_version in $((first - started)) s, release v$new_version in $(($(date +%s) - first)) s"
  cmp -s "$work/fendrel-old" "$work/fendrel-new" && fail "the two builds are the same file"

  export FENDREL_E2E_INSIDE=1 FENDREL_E2E_NEW_VERSION="$new_version"
  exec "${ns[@]}" bash "$0" "$@"
fi

# ----------------------------------------------------------------- inside ---
run_started=$(date +%s)
ip link set lo up

run="$work/run"
rm -rf "$run"
mkdir -p "$run/app" "$run/tmp" "$run/cache" "$run/home" "$run/www/fendrel" "$run/pki"
mkdir -m 0700 "$run/runtime"
# The temporary folder on a file system of its own, as a RAM /tmp is: no
# rename can bring the download to the executable.
mount -t tmpfs -o size=1g,mode=0700 tmpfs "$run/tmp"
app="$run/app"
exe="$app/fendrel"
log="$app/fendrel.log"
cp "$work/fendrel-old" "$exe"
chmod 0750 "$exe"
old_sum=$(sha256sum <"$work/fendrel-old" | cut -d' ' -f1)
new_sum=$(sha256sum <"$work/fendrel-new" | cut -d' ' -f1)

printf '127.0.0.1 localhost %s\n' "$HOST" >"$run/hosts"
mount --bind "$run/hosts" /etc/hosts

"$server" "$run/www" "$run/pki" "$PORT" "$HOST" 2>"$run/server.log" &
for _ in $(seq 100); do [ -e "$run/pki/ready" ] && break; sleep 0.1; done
[ -e "$run/pki/ready" ] || fail "the update server did not start: $(cat "$run/server.log")"
mount --bind "$run/pki/ca.pem" /etc/ssl/certs/ca-certificates.crt

# Asked and answered before: no menu question holds the first start.
printf 'no\n' >"$app/menu_entry_asked"
cat >"$app/config.json" <<EOF
{
  "update_enabled": true,
  "update_auto_install": true,
  "update_url": "https://$HOST:$PORT/fendrel/manifest.json"
}
EOF

# The stage itself: the name resolves here and the test CA is trusted by the
# system store, as the program will see them.
check_stage() {
  command -v curl >/dev/null || return 0
  curl -fsS -o /dev/null "https://$HOST:$PORT/fendrel/manifest.json" ||
    fail "the update server cannot be reached through the system trust store"
}

release_name="fendrel-$FENDREL_E2E_NEW_VERSION-linux-x86_64"
start_old_copy() {
  (cd "$app" && exec env -i PATH="$PATH" HOME="$run/home" XDG_CACHE_HOME="$run/cache" XDG_RUNTIME_DIR="$run/runtime" \
    TMPDIR="$run/tmp" QT_QPA_PLATFORM=offscreen "$exe" >>"$run/program.out" 2>&1) &
  pid=$!
}

temp_is_empty() { [ -z "$(ls -A "$run/tmp")" ]; }  # TMPDIR is the updater's alone

# --- an altered executable ----------------------------------------------------
altered_copy "$work/fendrel-new" "$run/tampered"
refused() { # what the log must hold; the label of the case; the log's name; the version offered
  start_old_copy
  say "old copy started ($2); its check runs 20 s after start"
  wait_for_log "Update available: v${4:-$FENDREL_E2E_NEW_VERSION}" 90
  wait_for_log "$1" 60
  [ "$(sha256sum <"$exe" | cut -d' ' -f1)" = "$old_sum" ] || fail "the altered file reached $exe"
  [ ! -e "$exe.old" ] || fail "the executable was moved aside for an altered file"
  temp_is_empty || fail "left in the temporary folder: $(ls -A "$run/tmp")"
  kill -0 "$pid" 2>/dev/null || fail "the old copy ended after a refused update"
  kill "$pid"
  wait "$pid" || true
  mv "$log" "$run/$3.log"
  say "$2: refused; executable unchanged"
}
offer "$run/tampered"
check_stage
refused "[ERROR] Could not install the update: Checksum mismatch." "altered, release manifest" tampered
grep -qF "  expected: $new_sum" "$run/tampered.log" || fail "the mismatch does not name the expected digest"
# The update host itself is in other hands: the digest matches, the signature cannot.
offer "$run/tampered" match
refused "WARNING updater: Refused update v$FENDREL_E2E_NEW_VERSION: its signature does not match" \
  "altered, digest made to match" unsigned
# The release as it was signed, offered as a later version: the version is signed too.
later=$(raised "$FENDREL_E2E_NEW_VERSION")
offer "$work/fendrel-new"
edit_manifest version "$later"
refused "WARNING updater: Refused update v$later: its signature does not match version $later of the linux program" \
  "the release offered as v$later" rollback "$later"
# Signed over the file's bytes, as the release tool did before: a newer release is needed.
offer "$work/fendrel-new"
edit_manifest signature "$(base64 -w0 "$work/file-bytes.sig")"
refused "WARNING updater: Refused update v$FENDREL_E2E_NEW_VERSION: it is signed over the file alone" \
  "signed over the file's bytes" file-bytes

# --- the real update -----------------------------------------------------------
offer "$work/fendrel-new"
start_old_copy
say "old copy started (good offer)"
wait_for_log "Update applied. Starting the new process and exiting." 120
wait_for_log "Update applied. Exiting so the new version can take over." 10
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the old copy did not end within 15 s of the swap"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "the old copy ended with status $status"
[ "$(sha256sum <"$exe" | cut -d' ' -f1)" = "$new_sum" ] || fail "$exe is not the new build"
[ "$(stat -c %a "$exe")" = 751 ] || fail "mode $(stat -c %a "$exe"), expected 751"
temp_is_empty || fail "left in the temporary folder: $(ls -A "$run/tmp")"
wait_for_log "Removed previous version file: $exe.old" 60
[ ! -e "$exe.old" ] || fail "$exe.old is still there"
say "updated to v$FENDREL_E2E_NEW_VERSION; the new copy removed the previous version file"
say "namespace part took $(($(date +%s) - run_started)) s"
