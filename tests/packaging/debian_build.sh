#!/usr/bin/env bash
# Builds the Debian packages the way a maintainer does (dpkg-buildpackage from
# a copy of the source tree, with the project's CMake build) and checks them:
# the set of packages, the version against the project's, the unit and its
# program, the debug symbols split off, and lintian at its default settings
# with no error and no warning, of the binary packages and of the source
# package. The packages are left in WORK/debs for the clean-root test.
#
#   tests/packaging/debian_build.sh SOURCE WORK VERSION
#
# Exit status 0 passed, 77 skipped (the Debian tools missing), other failed.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$2
version=$3

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dpkg-buildpackage dh dh_python3 lintian; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "SKIP: $tool not found (Debian: debhelper, dh-python, lintian)"; exit 77; }
done

rm -rf "$work"
tree=$work/conveyor-plc-$version
mkdir -p "$tree" "$work/debs"
# The tree as it is (committed or not), without build folders (nor the modules
# that npm ci leaves in opcua/): dpkg-buildpackage
# builds in the copy and writes the packages beside it.
tar -C "$source_dir" --exclude=./.git --exclude='./build' --exclude='./build-*' \
  --exclude='./build*.log' --exclude='./obj-*' --exclude=__pycache__ --exclude=./opcua/node_modules -cf - . |
  tar -C "$tree" -xf -

cd "$tree"
changelog_version=$(dpkg-parsechangelog -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "debian/changelog is at $changelog_version, the project at $version"

# The source package, made first, from the tree as it is before a build.
dpkg-source -b . >"$work/source.log" 2>&1 || { cat "$work/source.log"; fail "dpkg-source -b"; }

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
if ! DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  fail "dpkg-buildpackage failed (log: $work/build.log)"
fi
# The symbols file names every export: dpkg-gensymbols fails the build for a
# symbol gone and only warns of a new one, which then needs its line (with
# the version that brought it).
if grep -q '^dpkg-gensymbols: warning' "$work/build.log"; then
  sed -n '/^dpkg-gensymbols: warning/,/^ *dh_/p' "$work/build.log"
  fail "the library's exports differ from debian/libconveyor-plc1.symbols"
fi
cd "$work"
arch=$(dpkg --print-architecture)
mv ./*.deb ./*.changes ./*.buildinfo debs/

want="conveyor-plc-host conveyor-plcd conveyor-plcd-dbgsym libconveyor-plc-dev libconveyor-plc1 libconveyor-plc1-dbgsym"
made=$(cd debs && ls ./*.deb | sed "s|^\./||; s|_${version}_${arch}\.deb$||" | sort | tr '\n' ' ')
[ "$made" = "$want " ] || fail "packages made: $made; expected: $want"

# The unit starts the program its package carries.
deb() { echo "debs/$1_${version}_${arch}.deb"; }
unit=$(dpkg-deb --fsys-tarfile "$(deb conveyor-plcd)" | tar -xOf - ./lib/systemd/system/conveyor-plcd.service)
exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' <<<"$unit")
contents=$(dpkg-deb --contents "$(deb conveyor-plcd)")
grep -q " \.${exec_path}\$" <<<"$contents" ||
  fail "the unit starts $exec_path, which conveyor-plcd does not carry"

# The debug symbols of the library and the program are in their -dbgsym
# packages (lintian below finds any binary left unstripped).
for p in libconveyor-plc1 conveyor-plcd; do
  contents=$(dpkg-deb --contents "$(deb "$p-dbgsym")")
  grep -q '/usr/lib/debug/\.build-id/.*\.debug$' <<<"$contents" ||
    fail "$p-dbgsym has no debug file"
done

# The manual pages describe every option of conveyor-plcd's usage and every
# command of plc's help (a program's new option needs its page's line).
man8=$(sed 's/\\-/-/g' "$tree/debian/conveyor-plcd.8")
plcd_help=$("$tree"/obj-*/bin/conveyor-plcd --help)
plcd_help=$(sed '/^$/q' <<<"$plcd_help")  # the usage lines
for opt in $(grep -o -- '--[a-z][a-z-]*' <<<"$plcd_help" | sort -u); do
  grep -Eq -- "${opt}([^a-z-]|\$)" <<<"$man8" || fail "debian/conveyor-plcd.8 does not describe $opt"
done
man1=$(cat "$tree/debian/plc.1")
plc_help=$(/usr/bin/python3 "$tree/scripts/plc" --help)
for command in $(sed -n 's/^    \([a-z][a-z0-9-]*\)  .*/\1/p' <<<"$plc_help"); do
  grep -qx "\.B $command" <<<"$man1" || fail "debian/plc.1 does not describe the command $command"
done

# lintian: no error, no warning (overrides, where there are any, in debian/).
if ! lintian --fail-on error,warning --tag-display-limit 0 "debs/conveyor-plc_${version}_${arch}.changes" \
    "conveyor-plc_${version}.dsc" >lintian.log 2>&1; then
  cat lintian.log
  fail "lintian reports errors or warnings"
fi
grep -v '^running with root privileges' lintian.log || true
echo "packages in $work/debs: $made"
