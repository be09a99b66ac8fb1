# What the two end-to-end update tests share: tests/update/e2e_update.sh (the
# Linux program) and tests/windows/e2e_update.sh (the Windows program under
# Wine). Sourced by both, which set E2E_TAG (their name in the log lines), HOST
# and PORT first.

SKIP=77

say() { printf '[%s %s] %s\n' "$E2E_TAG" "$(date +%H:%M:%S)" "$*"; }
fail() {
  say "FAIL: $*"
  exit 1
}
skip() {
  say "$*: skipped"
  exit $SKIP
}

# The command that runs the rest in private mount, network and process
# namespaces, as the array `ns`; the test is skipped where there are none.
e2e_namespaces() {
  command -v unshare >/dev/null || skip "unshare is missing"
  ns=(unshare --mount --net --pid --fork)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --net --pid --fork)
  "${ns[@]}" true 2>/dev/null || skip "no private namespaces here"
}

# A throw-away maker's key in the folder $keys (its public half exported as
# FENDREL_UPDATE_PUBLIC_KEY), and a copy of the source tree in $src, whose
# version is $old_version; $new_version has the last number raised.
e2e_prepare() { # source folder; the work folder
  # Outside the source tree, as the release tool demands.
  keys=$(mktemp -d)
  bash "$1/tools/release" keygen --out "$keys" >"$2/keygen.log" 2>&1 ||
    { cat "$2/keygen.log"; rm -rf "$keys"; fail "keygen failed"; }
  export FENDREL_UPDATE_PUBLIC_KEY
  FENDREL_UPDATE_PUBLIC_KEY=$(cat "$keys/fendrel-update.pub")
  src="$2/src"
  rm -rf "$src"
  mkdir -p "$src"
  # tar keeps the files' times, so the kept build folder sees only real changes.
  tar -C "$1" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
  local top_cmake="$src/CMakeLists.txt"
  old_version=$(sed -n 's/^project(fendrel VERSION \([0-9.]*\) .*/\1/p' "$top_cmake")
  [ -n "$old_version" ] || fail "no version in the project() line of CMakeLists.txt"
  new_version=$(raised "$old_version")
  # A fresh time: the kept build may hold the raised version, which a new
  # configure writes back into the generated version header.
  touch "$top_cmake"
}

# Serves the release's manifest and `executable` under the release's name
# ($release_name); with "match", the manifest's digest ($new_sum, the real
# release's) is made to match the executable.
offer() { # executable; match
  cp "$work/release/manifest.json" "$run/www/fendrel/manifest.json"
  cp "$1" "$run/www/fendrel/$release_name"
  if [ "${2:-}" = match ]; then
    sed -i "s/$new_sum/$(sha256sum <"$1" | cut -d' ' -f1)/" "$run/www/fendrel/manifest.json"
  fi
}

# Changes the served manifest as the update host could: its version, or the
# signature of its platform entries.
edit_manifest() { # version|signature; the new value
  python3 - "$run/www/fendrel/manifest.json" "$1" "$2" <<'PY'
import json, sys
path, what, value = sys.argv[1:4]
with open(path) as f:
    manifest = json.load(f)
if what == "version":
    manifest["version"] = value
else:
    for platform in ("linux", "windows"):
        if platform in manifest:
            manifest[platform]["signature"] = value
with open(path, "w") as f:
    json.dump(manifest, f, indent=2)
PY
}

# The last number of a version raised by one.
raised() { awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$1"; }

wait_for_log() { # text, seconds: in the program's log ($log)
  for _ in $(seq $(($2 * 10))); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  say "log so far:"
  cat "$log" 2>/dev/null || true
  fail "no log line \"$1\" within $2 s"
}

# A copy of `executable` with one byte changed, well past the header.
altered_copy() { # executable; the copy
  cp "$1" "$2"
  python3 - "$2" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(4096)
    b = f.read(1)
    f.seek(4096)
    f.write(bytes([b[0] ^ 0x01]))
PY
}
