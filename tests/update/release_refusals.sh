#!/usr/bin/env bash
# The release tool's key making and the releases it refuses, all decided
# before anything is built:  release_refusals.sh <source folder>
set -euo pipefail
src=$(realpath "$1")
tool="$src/tools/release"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- keygen -------------------------------------------------------------------
bash "$tool" keygen --out "$scratch/keys" >"$scratch/keygen.out" 2>"$scratch/keygen.err" ||
  fail "keygen failed: $(cat "$scratch/keygen.err")"
key="$scratch/keys/fendrel-update.key"
pub=$(cat "$scratch/keys/fendrel-update.pub")
[ "$(stat -c %a "$key")" = 600 ] || fail "private key mode $(stat -c %a "$key"), expected 600"
[ "$(stat -c %a "$scratch/keys")" = 700 ] || fail "key folder mode $(stat -c %a "$scratch/keys")"
[[ "$pub" =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "public key \"$pub\" is not base64 of 32 bytes"
grep -qxF "$pub" "$scratch/keygen.out" || fail "keygen did not print the public key"
# The public half is the one openssl derives from the private key.
derived=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)
[ "$derived" = "$pub" ] || fail "the printed public key is not the key's public half"
if bash "$tool" keygen --out "$scratch/keys" >/dev/null 2>&1; then
  fail "keygen overwrote an existing key"
fi
[ "$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0)" = "$pub" ] ||
  fail "the existing key was changed"
inside="$src/build/keys-inside-$$"
if bash "$tool" keygen --out "$inside" >/dev/null 2>"$scratch/inside.err"; then
  fail "keygen wrote a private key inside the repository"
fi
grep -q "inside the repository" "$scratch/inside.err" || fail "no reason given: $(cat "$scratch/inside.err")"
[ ! -e "$inside" ] || { fail "$inside was created"; rm -rf "$inside"; }

# --- refused releases -----------------------------------------------------------
bash "$tool" keygen --out "$scratch/other" >/dev/null 2>&1
current=$(sed -n 's/^project(fendrel VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$current" ] || fail "no version in the project() line of CMakeLists.txt"
above=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$current")
base=https://updates.korvant.example/fendrel

refused() { # expected words in the refusal; then the tool's arguments
  local words="$1"
  shift
  local out status=0
  out=$(FENDREL_UPDATE_PUBLIC_KEY="$pub" bash "$tool" "$@" --work "$scratch/work" --out "$scratch/out" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    fail "released: $*"
  elif ! grep -q -- "$words" <<<"$out"; then
    fail "refused without \"$words\": $* -> $out"
  fi
  [ ! -e "$scratch/work/build" ] || fail "built before refusing: $*"
}
refused "is not above" "$current" --key "$key" --base-url "$base"
refused "is not above" 0.9 --key "$key" --base-url "$base"
refused "is not numbers with dots" "v$above" --key "$key" --base-url "$base"
refused "must use https" "$above" --key "$key" --base-url http://updates.korvant.example/fendrel
refused "must use https" "$above" --key "$key" --base-url ftp://updates.korvant.example/fendrel
refused "not an https address with a host" "$above" --key "$key" --base-url "https:///fendrel"
refused "is not the built-in public key" "$above" --key "$scratch/other/fendrel-update.key" --base-url "$base"
refused "not an Ed25519 private key" "$above" --key "$scratch/keys/fendrel-update.pub" --base-url "$base"
refused "is the built-in key itself" "$above" --key "$key" --previous-key "$key" --base-url "$base"
refused "unknown platform \"macos\"" "$above" --key "$key" --base-url "$base" --platforms linux,macos
refused "unknown platform \"\"" "$above" --key "$key" --base-url "$base" --platforms ,windows
refused "windows is named twice" "$above" --key "$key" --base-url "$base" --platforms windows,linux,windows
# Without the Windows libraries there is nothing to build the Windows program with.
FENDREL_MINGW_PREFIX="$scratch/no-prefix" refused "the Windows libraries are missing in $scratch/no-prefix" \
  "$above" --key "$key" --base-url "$base" --platforms linux,windows
# The preset's own key (none until the maker sets one) is not this throw-away one.
out=$(FENDREL_UPDATE_PUBLIC_KEY= bash "$tool" "$above" --key "$key" --base-url "$base" \
  --work "$scratch/work" --out "$scratch/out" 2>&1) && fail "released with the preset's key"
grep -Eq "no built-in public key|is not the built-in public key" <<<"$out" ||
  fail "no reason for the preset's key: $out"

[ "$failures" -eq 0 ] && echo "all refusals as expected"
exit "$failures"
