#!/usr/bin/env bash
# The Debian package, built by CPack from this build tree, unpacked with
# dpkg-deb into a scratch root and run from there for one whole call with a
# transfer, against the simulated terminal.
#   package_test.sh BUILD_DIR MODE
# MODE cwd:      SENDFILE and DCEARTH.ICN copied from the package into the
#                door's working directory (what a sysop's door directory holds).
# MODE anywhere: an empty working directory; the door must find both in the
#                unpacked /usr/lib/glyphkpr and /usr/share/glyphkpr. Then the
#                sysop's preview, run from the unpacked package.
set -euo pipefail
build=$(cd "$1" && pwd)
mode=$2
scratch=$(mktemp -d /tmp/glyphkpr-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/glyphkpr_*.deb)
echo "package: $deb"

# Debian's own checks: not one error or warning. lintian comes from
# scripts/deps; the first run only, the package is the same in both.
if [ "$mode" = anywhere ]; then
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps installs it)"
  lintian --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log"; fail "lintian finds errors or warnings"; }
  grep -E '^[EW]: ' "$scratch/lintian.log" && fail "lintian finds errors or warnings"
  echo "lintian: no errors, no warnings"
fi
maintainer=$(dpkg-deb -f "$deb" Maintainer)
case "$maintainer" in *@localhost* | "") fail "Maintainer is $maintainer" ;; esac

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in lrzsz*) ;; *) fail "Depends does not start with lrzsz" ;; esac

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/glyphkpr usr/bin/glyphkpr-icons usr/lib/glyphkpr/SENDFILE usr/share/glyphkpr/DCEARTH.ICN \
         usr/bin/glyphkpr-preview usr/lib/glyphkpr/ripterm usr/share/man/man1/glyphkpr-preview.1.gz \
         usr/share/man/man1/glyphkpr.1.gz usr/share/doc/glyphkpr/README.md \
         usr/share/doc/glyphkpr/glyphkpr.ini.sample usr/share/doc/glyphkpr/bbs/synchronet.md \
         usr/share/doc/glyphkpr/bbs/enigma.md usr/share/doc/glyphkpr/bbs/inetd.md \
         usr/share/man/man1/glyphkpr-icons.1.gz usr/share/doc/glyphkpr/changelog.gz \
         usr/share/doc/glyphkpr/copyright var/log/glyphkpr; do
  [ -e "$root/$f" ] || fail "$f missing from the package"
done
for bin in usr/bin/glyphkpr usr/lib/glyphkpr/SENDFILE; do
  if readelf -S "$root/$bin" | grep -q '\.symtab'; then fail "$bin is not stripped"; fi
done
cmp -s "$root/usr/share/glyphkpr/DCEARTH.ICN" "$build/DCEARTH.ICN" || fail "DCEARTH.ICN differs"
# The installed README is the sysop's guide, and each of its links to a file
# finds it where the package put the docs.
doc=$root/usr/share/doc/glyphkpr
head -n1 "$doc/README.md" | grep -q "the sysop's guide" || fail "the installed README is not the sysop's guide"
links=$(grep -o '](\([^)#:]*\))' "$doc/README.md" | sed 's/^](\(.*\))$/\1/' | sort -u)
[ -n "$links" ] || fail "the installed README links to nothing"
for link in $links; do
  [ -e "$doc/$link" ] || fail "the installed README links to $link, which is not in $doc"
done
zcat "$root/usr/share/man/man1/glyphkpr.1.gz" | grep -q '^\.TH GLYPHKPR 1' || fail "man page"
zcat "$root/usr/share/man/man1/glyphkpr-icons.1.gz" | grep -q '^\.TH GLYPHKPR-ICONS 1' ||
  fail "glyphkpr-icons man page"
# The changelog's top entry is this version, signed by the Maintainer.
changelog=$(zcat "$root/usr/share/doc/glyphkpr/changelog.gz")
pkg_version=$(dpkg-deb -f "$deb" Version)
[ "$(echo "$changelog" | head -n1 | cut -d' ' -f1-2)" = "glyphkpr ($pkg_version)" ] ||
  fail "changelog starts: $(echo "$changelog" | head -n1)"
echo "$changelog" | grep -qF -- " -- $maintainer  " || fail "changelog is not signed by $maintainer"
head -n1 "$root/usr/share/doc/glyphkpr/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
icons_version=$("$root/usr/bin/glyphkpr-icons" --version) || fail "glyphkpr-icons --version exits non-zero"
[ "$icons_version" = "glyphkpr-icons $pkg_version" ] || fail "glyphkpr-icons --version says: $icons_version"

# A node, a master set with one stale and one absent icon, a cache.
work=$scratch/work
mkdir -p "$work" "$scratch/node" "$scratch/icons" "$scratch/cache"
icon() { { printf '\017\000\017\000'; head -c 128 /dev/zero | tr '\0' "\\$2"; printf '\000\000'; } >"$1"; }
icon "$scratch/icons/STAR.ICN" 125
icon "$scratch/icons/MOON.ICN" 377
cp "$scratch/icons/STAR.ICN" "$scratch/cache/STAR.ICN"
head -c 40 "$scratch/icons/MOON.ICN" >"$scratch/cache/MOON.ICN"
if [ "$mode" = cwd ]; then
  cp "$root/usr/lib/glyphkpr/SENDFILE" "$root/usr/share/glyphkpr/DCEARTH.ICN" "$work/"
else
  version=$(cd "$work" && "$root/usr/bin/glyphkpr" --version) || fail "--version exits non-zero"
  [ "$version" = "glyphkpr $(dpkg-deb -f "$deb" Version)" ] || fail "--version says: $version"
fi

status=0
(cd "$work" && GLYPHKPR_CONSOLE=none PATH=/usr/bin:/bin \
  "$build/ripterm" --quiet --line socket --telnet on --door32 "$scratch/node" \
  --cache "$scratch/cache" \
  --script "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100" \
  -- "$root/usr/bin/glyphkpr" "$scratch/node" "$scratch/icons") 2>"$scratch/stderr" || status=$?
[ "$status" -eq 10 ] || { cat "$scratch/stderr"; fail "door exit code $status, not 10"; }
for f in STAR.ICN MOON.ICN; do
  cmp -s "$scratch/icons/$f" "$scratch/cache/$f" || fail "$f did not arrive"
done
cmp -s "$root/usr/share/glyphkpr/DCEARTH.ICN" "$scratch/cache/DCEARTH.ICN" ||
  fail "DCEARTH.ICN did not arrive"
echo "a call from the unpacked package ($mode) ended with exit 10, icons identical"

[ "$mode" = anywhere ] || exit 0
# The sysop's preview of the same master icons: the caller's scenes and a
# sheet of what a caller with an empty cache is sent.
preview=$scratch/preview
(cd "$work" && PATH=/usr/bin:/bin "$root/usr/bin/glyphkpr-preview" "$scratch/icons" "$preview") \
  >"$scratch/preview.out" 2>&1 || { cat "$scratch/preview.out"; fail "glyphkpr-preview"; }
cat "$scratch/preview.out"
grep -q "^Playing one call of $root/usr/bin/glyphkpr " "$scratch/preview.out" ||
  fail "the preview did not play the unpacked door"
grep -qx "Sent to a caller with an empty cache: 3 icons (DCEARTH.ICN MOON.ICN STAR.ICN)" \
  "$scratch/preview.out" || fail "the preview names other icons as sent"
for scene in 02-glyph-keeper 03-checking-for-icons 04-glyph-keeper 05-the-heron-s-nest-bbs icons; do
  [ "$(head -c 8 "$preview/$scene.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "the preview wrote no $scene.png"
done
grep -q 'event=end .*exit=10' "$preview/call.log" || fail "the call log has no completed call"
echo "the preview from the unpacked package wrote the scenes and the icon sheet"
