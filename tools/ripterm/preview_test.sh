#!/usr/bin/env bash
# glyphkpr-preview as installed (the build's programs laid out as
# <prefix>/bin and <prefix>/lib/glyphkpr): its options, its refusals before
# any call, a call that can never finish, and a whole preview.
#   preview_test.sh BUILD_DIR SCRIPT VERSION
# Each case is bounded by the test's own time limit, never by a clock here.
set -euo pipefail
build=$(cd "$1" && pwd)
script=$2
version=$3
t=$(mktemp -d /tmp/glyphkpr-preview-test.XXXXXX)
trap 'rm -rf "$t"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A prefix of links to the build: the door finds SENDFILE and DCEARTH.ICN
# beside its real self.
layout() {
  mkdir -p "$1/bin" "$1/lib/glyphkpr"
  cp "$script" "$1/bin/glyphkpr-preview"
  ln -s "$build/glyphkpr" "$1/bin/glyphkpr"
  ln -s "$build/glyphkpr-icons" "$1/bin/glyphkpr-icons"
  ln -s "$build/ripterm" "$1/lib/glyphkpr/ripterm"
}
layout "$t/usr"
preview=$t/usr/bin/glyphkpr-preview
mkdir -p "$t/icons" "$t/empty"
cp "$build/DCEARTH.ICN" "$t/icons/A.ICN"

# run NAME ARGS...: stdout, stderr and the exit status of one preview.
run() {
  local name=$1
  shift
  code=0
  (cd "$t" && "$@") >"$t/$name.out" 2>"$t/$name.err" || code=$?
}
expect() { # NAME CODE STDERR
  [ "$code" -eq "$2" ] || fail "$1: exit $code, not $2; stderr: $(cat "$t/$1.err")"
  [ "$(cat "$t/$1.err")" = "$3" ] || fail "$1: stderr is
$(cat "$t/$1.err")
not
$3"
}

run version "$preview" --version
expect version 0 ""
[ "$(cat "$t/version.out")" = "glyphkpr-preview $version" ] || fail "--version says $(cat "$t/version.out")"

run help "$preview" --help
expect help 0 ""
head -n 1 "$t/help.out" | grep -qx "glyphkpr-preview ICON-DIR \[OUT-DIR\]: what a RIPscrip caller sees. Plays one" ||
  fail "--help starts: $(head -n 1 "$t/help.out")"
grep -q -- "--version: the version" "$t/help.out" || fail "--help does not name --version"

run option "$preview" --vresion "$t/icons"
expect option 2 "glyphkpr-preview: unknown option --vresion
usage: glyphkpr-preview ICON-DIR [OUT-DIR]   (glyphkpr-preview --help tells more)"

# No sz: said before any call, and no call is played.
run named_sz env GLYPHKPR_SZ="$t/no-sz" "$preview" "$t/icons" "$t/out"
expect named_sz 1 "glyphkpr-preview: GLYPHKPR_SZ names $t/no-sz, which is not a program that can run; correct it, or unset it to use lrzsz's sz"
[ ! -s "$t/named_sz.out" ] || fail "a call was played without sz: $(cat "$t/named_sz.out")"

mkdir "$t/path"
for f in /usr/bin/* /bin/*; do
  case ${f##*/} in sz | lsz) continue ;; esac
  [ -e "$t/path/${f##*/}" ] || ln -s "$f" "$t/path/${f##*/}"
done
run no_sz env -u GLYPHKPR_SZ PATH="$t/path" "$preview" "$t/icons" "$t/out"
expect no_sz 1 "glyphkpr-preview: no sz on PATH, so the door could send nothing; install lrzsz (apt install lrzsz)"
[ ! -s "$t/no_sz.out" ] || fail "a call was played without sz: $(cat "$t/no_sz.out")"

# A door that never draws a scene: the simulated caller can do nothing, and
# the preview ends the call instead of waiting out the door's idle limit.
layout "$t/silent"
rm "$t/silent/bin/glyphkpr"
printf '#!/bin/sh\n[ "$1" = --version ] && { echo "glyphkpr %s"; exit 0; }\nexec sleep 600\n' \
  "$version" >"$t/silent/bin/glyphkpr"
chmod 755 "$t/silent/bin/glyphkpr"
run silent "$t/silent/bin/glyphkpr-preview" "$t/icons" "$t/silent-out"
expect silent 1 "glyphkpr-preview: the call stalled: the door waited 10 seconds for the caller, and the simulated caller could not go on (its next step: click:Continue); see $t/silent-out/trace.txt and $t/silent-out/call.log"

# An sz that sends nothing: the door says why, SENDFILE takes the terminal
# out of block mode, and the preview does not sit out the receiver's own
# timeout.
printf '#!/bin/sh\nexit 1\n' >"$t/quiet-sz"
chmod 755 "$t/quiet-sz"
run quiet_sz env GLYPHKPR_SZ="$t/quiet-sz" "$preview" "$t/icons" "$t/quiet-out"
expect quiet_sz 1 "glyphkpr: $build/SENDFILE failed with exit status 1
glyphkpr-preview: the door sent nothing to an empty cache; see $t/quiet-out/call.log"
grep -q ' event=end exit=10 reason=normal$' "$t/quiet-out/call.log" ||
  fail "the call did not end normally: $(tail -n 1 "$t/quiet-out/call.log")"

# A whole preview: every icon of the set and the farewell's earth.
run whole "$preview" "$t/icons" "$t/whole"
expect whole 0 ""
head -n 1 "$t/whole.out" | grep -qx "Playing one call of $t/usr/bin/glyphkpr with the icons in $t/icons..." ||
  fail "the preview starts: $(head -n 1 "$t/whole.out")"
grep -qx "Sent to a caller with an empty cache: 2 icons (A.ICN DCEARTH.ICN)" "$t/whole.out" ||
  fail "the preview says: $(cat "$t/whole.out")"
grep -q ' event=end exit=10 reason=normal$' "$t/whole/call.log" || fail "no completed call"
echo "glyphkpr-preview: options, refusals, a stalled call and a whole preview as expected"
