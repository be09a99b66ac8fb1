#!/usr/bin/env bash
# Updates a packaged build for real, end to end.
#
#   e2e_update.sh <source folder> <work folder> <e2e server program>
#
# Two packaged builds are made from a copy of the source tree, the second with
# the last number of the version raised (the version text lives only in
# app/version.h). The build folder stays in the work folder, so a later run
# only recompiles what the version touches. FENDREL_E2E_OLD_EXE and
# FENDREL_E2E_NEW_EXE name two ready builds instead.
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
# First a tampered download is offered and must never reach the executable's
# path; then the real one: the old copy downloads, verifies, swaps, starts the
# new copy and ends, and the new copy removes "<exe>.old" at its start.
set -euo pipefail

SKIP=77
HOST=updates.korvant.example
PORT=8443

source_dir=$(realpath "$1")
work=$(realpath -m "$2")
server=$(realpath "$3")

say() { printf '[e2e %s] %s\n' "$(date +%H:%M:%S)" "$*"; }
fail() {
  say "FAIL: $*"
  exit 1
}

# ---------------------------------------------------------------- outside ---
if [ -z "${FENDREL_E2E_INSIDE:-}" ]; then
  command -v unshare >/dev/null || { say "unshare is missing: skipped"; exit $SKIP; }
  ns=(unshare --mount --net --pid --fork)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --net --pid --fork)
  if ! "${ns[@]}" true 2>/dev/null; then
    say "no private namespaces here: skipped"
    exit $SKIP
  fi
  mkdir -p "$work"

  if [ -n "${FENDREL_E2E_OLD_EXE:-}" ] && [ -n "${FENDREL_E2E_NEW_EXE:-}" ]; then
    cp "$FENDREL_E2E_OLD_EXE" "$work/fendrel-old"
    cp "$FENDREL_E2E_NEW_EXE" "$work/fendrel-new"
    new_version=${FENDREL_E2E_NEW_VERSION:?name the version of FENDREL_E2E_NEW_EXE}
  else
    started=$(date +%s)
    src="$work/src"
    build="$work/build"
    rm -rf "$src"
    mkdir -p "$src"
    # tar keeps the files' times, so the kept build folder sees only real changes.
    tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
    version_h="$src/app/version.h"
    old_version=$(sed -n 's/.*VERSION = "\([0-9.]*\)".*/\1/p' "$version_h")
    [ -n "$old_version" ] || fail "no version text in app/version.h"
    new_version=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$old_version")
    # A fresh time: the kept build may hold objects of the raised version.
    touch "$version_h"
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENDREL_PACKAGED=ON \
      -DFENDREL_BUILD_TESTS=OFF -DFENDREL_BUILD_BENCH=OFF >"$work/configure.log" ||
      fail "configure failed: $work/configure.log"
    ninja -C "$build" -j2 fendrel >"$work/build-old.log" || fail "build failed: $work/build-old.log"
    cp "$build/fendrel" "$work/fendrel-old"
    first=$(date +%s)
    sed -i "s/VERSION = \"$old_version\"/VERSION = \"$new_version\"/" "$version_h"
    ninja -C "$build" -j2 fendrel >"$work/build-new.log" || fail "build failed: $work/build-new.log"
    cp "$build/fendrel" "$work/fendrel-new"
    say "builds: v$old_version in $((first - started)) s, v$new_version in $(($(date +%s) - first)) s"
  fi
  cmp -s "$work/fendrel-old" "$work/fendrel-new" && fail "the two builds are the same file"

  export FENDREL_E2E_INSIDE=1 FENDREL_E2E_NEW_VERSION="$new_version"
  exec "${ns[@]}" bash "$0" "$@"
fi

# ----------------------------------------------------------------- inside ---
run_started=$(date +%s)
ip link set lo up

run="$work/run"
rm -rf "$run"
mkdir -p "$run/app" "$run/tmp" "$run/cache" "$run/home" "$run/www/fendrel/files" "$run/pki"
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

offer() { # the bytes to serve as the new build
  cp "$1" "$run/www/fendrel/files/fendrel-$FENDREL_E2E_NEW_VERSION"
  cat >"$run/www/fendrel/manifest.json" <<EOF
{
  "version": "$FENDREL_E2E_NEW_VERSION",
  "notes": "End-to-end test build.",
  "linux": {
    "url": "https://$HOST:$PORT/fendrel/files/fendrel-$FENDREL_E2E_NEW_VERSION",
    "sha256": "$new_sum"
  }
}
EOF
}

start_old_copy() {
  (cd "$app" && exec env -i PATH="$PATH" HOME="$run/home" XDG_CACHE_HOME="$run/cache" XDG_RUNTIME_DIR="$run/runtime" \
    TMPDIR="$run/tmp" QT_QPA_PLATFORM=offscreen "$exe" >>"$run/program.out" 2>&1) &
  pid=$!
}

wait_for_log() { # text, seconds
  for _ in $(seq $(($2 * 10))); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  say "log so far:"
  cat "$log" 2>/dev/null || true
  fail "no log line \"$1\" within $2 s"
}

temp_is_empty() { [ -z "$(ls -A "$run/tmp")" ]; }  # TMPDIR is the updater's alone

# --- a tampered download -------------------------------------------------------
cp "$work/fendrel-new" "$run/tampered"
printf 'tampered' >>"$run/tampered"
offer "$run/tampered"
check_stage
start_old_copy
say "old copy started (tampered offer); its check runs 20 s after start"
wait_for_log "Update available: v$FENDREL_E2E_NEW_VERSION" 90
wait_for_log "[ERROR] Could not install the update: Checksum mismatch." 60
grep -qF "  expected: $new_sum" "$log" || fail "the mismatch does not name the expected digest"
[ "$(sha256sum <"$exe" | cut -d' ' -f1)" = "$old_sum" ] || fail "the tampered file reached $exe"
[ ! -e "$exe.old" ] || fail "the executable was moved aside for a tampered file"
temp_is_empty || fail "left in the temporary folder: $(ls -A "$run/tmp")"
kill -0 "$pid" 2>/dev/null || fail "the old copy ended after a refused update"
kill "$pid"
wait "$pid" || true
mv "$log" "$run/tampered.log"
say "tampered download refused; executable unchanged"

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
