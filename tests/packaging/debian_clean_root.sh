#!/usr/bin/env bash
# Installs the packages that debian_build.sh left in WORK/debs into a clean
# Debian root (debootstrap --variant=minbase of the release this machine runs,
# from the mirror apt here uses) with apt-get inside chroot, then:
#   - plc vars and plc sim --cycles 1000 from conveyor-plc-host;
#   - conveyor-plcd for a few seconds, read over Modbus TCP from outside the
#     root (the system python3's pymodbus), stopped by SIGTERM;
#   - the consumer C program built against libconveyor-plc-dev with pkg-config;
#   - systemd-analyze verify of the installed, enabled unit;
#   - apt-get purge, after which the root holds what it held before.
#
#   tests/packaging/debian_clean_root.sh WORK CONSUMER_C
#
# The base root is cached as a tarball in PLC_ROOT_CACHE (default
# /var/cache/conveyor-plc-test), one per release and week; each run unpacks a
# fresh copy in WORK/root (with systemd, whose units systemd-analyze verify
# checks the unit against). Nothing is mounted into the root: none of the steps
# needs /proc or /dev beyond the device nodes debootstrap makes.
#
# Exit status 0 passed, 77 skipped (with the reason: not root, no debootstrap,
# no mirror, no packages), other failed.
set -euo pipefail
work=$(cd "$1" && pwd)
consumer_c=$2

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

ls "$work"/debs/*.deb >/dev/null 2>&1 || skip "no packages in $work/debs (packaging_debian_build made none)"
[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"
for tool in debootstrap chroot flock dpkg-scanpackages systemd-analyze; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not found (Debian: debootstrap, dpkg-dev, systemd)"
done
/usr/bin/python3 -c 'import pymodbus.client' 2>/dev/null || skip "pymodbus missing for /usr/bin/python3 (Debian: python3-pymodbus)"

suite=$( (. /etc/os-release && echo "${VERSION_CODENAME:-}") )
[ -n "$suite" ] || suite=bookworm

# The mirror: the site apt here fetches the release from (from its package
# lists, or else from its sources files).
mirror=$(apt-get indextargets --format '$(SITE)|$(CODENAME)|$(LABEL)' 'Identifier: Packages' 2>/dev/null |
  awk -F'|' -v s="$suite" '$2 == s && $3 == "Debian" { print $1; exit }')
if [ -z "$mirror" ]; then
  mirror=$(/usr/bin/python3 - "$suite" <<'PY'
import glob, re, sys
suite = sys.argv[1]
for name in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(name, encoding="utf-8").read().splitlines()
    except OSError:
        continue
    for line in lines:
        words = re.sub(r"\[[^]]*\]", "", line.split("#")[0]).split()
        if len(words) >= 3 and words[0] == "deb" and words[2] == suite:
            print(words[1]); sys.exit()
for name in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for para in open(name, encoding="utf-8").read().split("\n\n"):
        fields = dict(re.findall(r"^(\S+):\s*(.*)$", para, re.M))
        if "deb" in fields.get("Types", "").split() and suite in fields.get("Suites", "").split() \
                and fields.get("Enabled", "yes") != "no":
            print(fields.get("URIs", "").split()[0]); sys.exit()
PY
)
fi
[ -n "$mirror" ] || skip "apt's sources name no mirror for $suite"

# The cached base root: made once a week, under a lock (other runs may want it
# at the same time), written under a temporary name and renamed when whole.
extra=python3,libmodbus5,gcc,libc6-dev,pkg-config,systemd
cache=${PLC_ROOT_CACHE:-/var/cache/conveyor-plc-test}
key=$(printf '%s %s' "$mirror" "$extra" | md5sum | cut -c1-8)
tarball=$cache/$suite-minbase-$(date -u +%G-W%V)-$key.tar
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -w 900 9 || fail "the cache lock $cache/lock stayed taken"
if [ ! -f "$tarball" ]; then
  rm -f "$cache/$suite"-minbase-*.tar
  made=$(mktemp -d "$cache/make.XXXXXX")
  echo "debootstrap --variant=minbase $suite from $mirror (cached in $tarball)"
  if ! debootstrap --variant=minbase --include="$extra" "$suite" "$made/root" "$mirror" \
      >"$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log"
    rm -rf "$made"
    skip "debootstrap could not make a $suite root from $mirror (log: $work/debootstrap.log)"
  fi
  rm -f "$made"/root/var/cache/apt/archives/*.deb
  rm -rf "$made"/root/var/lib/apt/lists/*
  tar -C "$made/root" --numeric-owner -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$made"
fi
flock -u 9

root=$work/root
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xf "$tarball"
chroot "$root" /bin/true 2>/dev/null || skip "chroot into $root is not allowed here"

plcd_pid=
cleanup() {
  if [ -n "$plcd_pid" ] && kill -0 "$plcd_pid" 2>/dev/null; then
    kill -KILL "$plcd_pid" 2>/dev/null || true
    wait "$plcd_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# The packages as a local archive, beside the mirror for their dependencies.
repo=$root/srv/plc-repo
mkdir -p "$repo"
for deb in "$work"/debs/*.deb; do
  case $deb in *-dbgsym_*) ;; *) cp "$deb" "$repo/" ;; esac
done
(cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
echo "deb [trusted=yes] file:/srv/plc-repo ./" >"$root/etc/apt/sources.list.d/plc-local.list"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
if ! in_root apt-get update -qq >"$work/apt-update.log" 2>&1; then
  echo "note: the mirror could not be read; installing from the local archive and the root alone"
  in_root apt-get update -qq -o Dir::Etc::SourceList=/etc/apt/sources.list.d/plc-local.list \
    -o Dir::Etc::SourceParts=- >>"$work/apt-update.log" 2>&1 || { cat "$work/apt-update.log"; fail "apt-get update"; }
fi

# What the root holds before: every path but the volatile ones (apt's and
# dpkg's bookkeeping files, caches, logs, /tmp, the local archive).
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
    -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/log -o -path ./srv/plc-repo \
    -o -path './var/lib/dpkg/*-old' -o -path ./var/lib/dpkg/available \) -prune -o -print | LC_ALL=C sort)
}
snapshot >"$work/before.txt"

packages="libconveyor-plc1 libconveyor-plc-dev conveyor-plcd conveyor-plc-host"
# shellcheck disable=SC2086
if ! in_root apt-get install -y -q --no-install-recommends $packages >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  fail "apt-get install of the packages in the clean root"
fi

# Registered the Debian way: enabled for multi-user.target.
wants=$root/etc/systemd/system/multi-user.target.wants/conveyor-plcd.service
[ "$(readlink "$wants" || true)" = /lib/systemd/system/conveyor-plcd.service ] ||
  fail "the unit is not enabled: $wants -> $(readlink "$wants" || echo nothing)"
systemd-analyze verify --root="$root" conveyor-plcd.service >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify conveyor-plcd.service"; }

out=$(in_root plc vars 2>&1) || fail "plc vars: $out"
grep -Eq '^ +29 +OUTPUT_00 +BOOL +1 +value +RES0__INSTANCE4\.OUTPUT_00$' <<<"$out" || fail "plc vars: $out"

out=$(in_root plc sim --cycles 1000 2>&1) || fail "plc sim: $out"
if ! grep -Eq '^cycles run: +1000 ' <<<"$out" || ! grep -Eq '^traces received: +1000$' <<<"$out"; then
  fail "plc sim --cycles 1000: $out"
fi

# The service in the root, read from outside it over loopback.
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 \
  conveyor-plcd --state-dir /var/lib/conveyor-plc --modbus 127.0.0.1:0 2>"$work/plcd.log" &
plcd_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*Modbus TCP listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/plcd.log")
  [ -n "$port" ] && break
  kill -0 "$plcd_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/plcd.log"; fail "conveyor-plcd did not start its Modbus server"; }
/usr/bin/python3 - "$port" <<'PY' || { cat "$work/plcd.log"; fail "the Modbus read from outside the root"; }
import sys, time
from pymodbus.client import ModbusTcpClient

client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=5)
if not client.connect():
    sys.exit("no connection")
try:
    counts = []
    for _ in range(2):
        reply = client.read_input_registers(0, 2, slave=1)  # the cycle count, high word first
        if reply.isError():
            sys.exit(f"read_input_registers: {reply}")
        counts.append(reply.registers[0] << 16 | reply.registers[1])
        time.sleep(0.5)
    outputs = client.read_discrete_inputs(0, 15, slave=1)
    if outputs.isError():
        sys.exit(f"read_discrete_inputs: {outputs}")
    if not 0 < counts[0] < counts[1]:
        sys.exit(f"the cycle count does not advance: {counts}")
    print(f"Modbus: cycle count {counts[0]} then {counts[1]}")
finally:
    client.close()
PY
kill -TERM "$plcd_pid"
rc=0
for _ in $(seq 150); do kill -0 "$plcd_pid" 2>/dev/null || break; sleep 0.1; done
wait "$plcd_pid" || rc=$?
plcd_pid=
[ "$rc" -eq 0 ] || { cat "$work/plcd.log"; fail "conveyor-plcd exited with $rc on SIGTERM"; }
[ -d "$root/var/lib/conveyor-plc" ] || fail "conveyor-plcd made no state folder"

# A program built against the development package with pkg-config.
cp "$consumer_c" "$root/tmp/consumer.c"
out=$(in_root sh -c 'cd /tmp && cc -o consumer consumer.c $(pkg-config --cflags --libs conveyor_plc) && ./consumer' 2>&1) ||
  fail "the consumer built with pkg-config: $out"
grep -q "OUTPUT_00 follows INPUT_05" <<<"$out" || fail "the consumer: $out"
echo "consumer: $out"

# Purged, the packages and what the service made are gone, and nothing else.
# shellcheck disable=SC2086
if ! in_root apt-get purge -y -q --autoremove $packages >"$work/purge.log" 2>&1; then
  cat "$work/purge.log"
  fail "apt-get purge"
fi
left=$(in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $packages 2>/dev/null | grep -v '^ *$' | grep -v '^un ' || true)
[ -z "$left" ] || fail "still known to dpkg after the purge: $left"
snapshot >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt" >"$work/left.diff"; then
  cat "$work/left.diff"
  fail "the purge left the root different"
fi
echo "clean root ($suite from $mirror): installed, ran and purged $packages"
# Kept only when something failed, to look into.
rm -rf "$root"
