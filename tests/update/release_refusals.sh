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

# The folder: made owner-only when new (its parents as usual); an existing one
# is never narrowed or widened. One that holds anything (a home folder) is refused.
bash "$tool" keygen --out "$scratch/new/parent/keys" >/dev/null 2>&1 || fail "keygen into new folders failed"
[ "$(stat -c %a "$scratch/new/parent/keys")" = 700 ] || fail "new key folder mode $(stat -c %a "$scratch/new/parent/keys")"
[ "$(stat -c %a "$scratch/new/parent")" != 700 ] || fail "the new parent folder was made owner-only too"
mkdir -m 0755 "$scratch/home"
echo notes >"$scratch/home/notes.txt"
if bash "$tool" keygen --out "$scratch/home" >/dev/null 2>"$scratch/home.err"; then
  fail "keygen wrote into a folder that holds other files"
fi
grep -q "holds other files" "$scratch/home.err" || fail "no reason for the full folder: $(cat "$scratch/home.err")"
[ "$(stat -c %a "$scratch/home")" = 755 ] || fail "the full folder's mode became $(stat -c %a "$scratch/home")"
[ "$(ls -A "$scratch/home")" = notes.txt ] || fail "keygen left files in the full folder: $(ls -A "$scratch/home")"
# An empty folder made for the key keeps the mode its owner gave it.
mkdir -m 0750 "$scratch/empty"
bash "$tool" keygen --out "$scratch/empty" >/dev/null 2>"$scratch/empty.err" ||
  fail "keygen refused an empty folder: $(cat "$scratch/empty.err")"
[ "$(stat -c %a "$scratch/empty")" = 750 ] || fail "the empty folder's mode became $(stat -c %a "$scratch/empty")"
[ "$(stat -c %a "$scratch/empty/fendrel-update.key")" = 600 ] || fail "key in the empty folder not owner-only"
grep -q "is open to others" "$scratch/empty.err" || fail "no warning for a folder open to others"
echo x >"$scratch/a-file"
if bash "$tool" keygen --out "$scratch/a-file" >/dev/null 2>"$scratch/file.err"; then
  fail "keygen took a file for its folder"
fi
grep -q "is not a folder" "$scratch/file.err" || fail "no reason for the file: $(cat "$scratch/file.err")"

# --- the update statement --------------------------------------------------------
sha=$(printf x | sha256sum | cut -d' ' -f1)
expected=$(printf 'product: fendrel\nplatform: windows\nversion: 1.0.2\nsha256: %s\n' "$sha" | od -An -c)
[ "$(bash "$tool" statement windows 1.0.2 "${sha^^}" | od -An -c)" = "$expected" ] ||
  fail "the statement is not the documented bytes: $(bash "$tool" statement windows 1.0.2 "$sha" | od -c)"
for bad in "macos 1.0.2 $sha" "linux v1.0.2 $sha" "linux 1.0.2 ${sha:1}" "linux 1.0.2"; do
  # shellcheck disable=SC2086
  if bash "$tool" statement $bad >/dev/null 2>&1; then fail "a statement for: $bad"; fi
done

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
# The previous key is checked against the key the programs in the field hold,
# never against its own public half.
other_pub=$(cat "$scratch/other/fendrel-update.pub")
bash "$tool" keygen --out "$scratch/third" >/dev/null 2>&1
refused "is not the key the programs in the field hold ($other_pub, from --field-key)" "$above" \
  --key "$key" --previous-key "$scratch/third/fendrel-update.key" --field-key "$other_pub" --base-url "$base"
refused "is not the key the programs in the field hold ($other_pub, from --field-key $scratch/other/fendrel-update.pub)" \
  "$above" --key "$key" --previous-key "$scratch/third/fendrel-update.key" \
  --field-key "$scratch/other/fendrel-update.pub" --base-url "$base"
refused "is not base64 of 32 bytes" "$above" --key "$key" --previous-key "$scratch/other/fendrel-update.key" \
  --field-key "${other_pub:1}" --base-url "$base"
refused "--field-key is for a release with --previous-key" "$above" --key "$key" --field-key "$other_pub" --base-url "$base"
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

# --- the field's key from the history of a release tree -------------------------
# A tree of its own: this tool, a project() line and the packaged preset, with
# commits as the README's steps make them.
tree="$scratch/tree"
mkdir -p "$tree/tools"
cp "$tool" "$tree/tools/release"
project() { printf 'cmake_minimum_required(VERSION 3.20)\nproject(fendrel VERSION %s LANGUAGES NONE)\n' "$1" >"$tree/CMakeLists.txt"; }
preset() {
  printf '{"version": 3, "configurePresets": [{"name": "packaged", "cacheVariables": {"FENDREL_UPDATE_PUBLIC_KEY": "%s"}}]}\n' "$1" >"$tree/CMakePresets.json"
}
commit() { git -C "$tree" -c user.name=t -c user.email=t@example.invalid commit -qam "$1"; }
tree_release() { # the tool of the tree, with the new key; prints its output, returns its status
  GIT_CEILING_DIRECTORIES="$scratch" bash "$tree/tools/release" 1.0.2 --key "$key" --base-url "$base" \
    --work "$scratch/tree-work" --out "$scratch/tree-out" "$@" 2>&1
}
project 1.0.0
preset "$pub"  # the new key, in the tree as the release is made
out=$(tree_release --previous-key "$scratch/other/fendrel-update.key") && fail "released without git history"
grep -q "cannot tell which public key the programs in the field hold (no git history" <<<"$out" ||
  fail "no reason without history: $out"
git -C "$tree" init -q
preset ""
git -C "$tree" add -A
commit "the first version, before any key"
preset "$pub"
out=$(tree_release --previous-key "$scratch/other/fendrel-update.key") && fail "released with no key in the history"
grep -q "cannot tell which public key the programs in the field hold (the packaged preset at commit" <<<"$out" ||
  fail "no reason for a history without a key: $out"
# Released with the old key; the version raised after it; then the new key.
preset "$other_pub"
commit "the maker's key"
project 1.0.1
commit "1.0.1 released"
released=$(git -C "$tree" rev-parse --short=12 HEAD)
preset "$pub"
commit "a new key"
out=$(tree_release --previous-key "$scratch/third/fendrel-update.key") && fail "released with a wrong previous key"
grep -qF "is not the key the programs in the field hold ($other_pub, from the packaged preset at commit $released" <<<"$out" ||
  fail "the wrong previous key was not named against the released preset: $out"
[ ! -e "$scratch/tree-work/build" ] || fail "built before refusing a wrong previous key"
# The right one passes every check and goes on to build (which this bare tree cannot).
out=$(tree_release --previous-key "$scratch/other/fendrel-update.key") && fail "the bare tree built a program"
grep -qF "signing with the previous key ($other_pub), which the programs in the field hold (the packaged preset at commit $released" <<<"$out" ||
  fail "the right previous key was not taken: $out"

[ "$failures" -eq 0 ] && echo "all refusals as expected"
exit "$failures"
