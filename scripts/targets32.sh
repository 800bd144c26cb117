# The 32-bit targets, sourced by scripts/test (which provides run_suite, the
# failed/passed arrays and, through scripts/lib.sh, need_packages):
#
#   - the Windows DLL, cross-built with mingw-w64 for i686 in build-mingw32/,
#     its suites run under Wine by ctest (in a Wine prefix inside that folder);
#   - the 32-bit Linux build (-m32) in build-m32/.
#
# run_targets32 0   runs each target whose toolchain is installed
# run_targets32 1   first installs what is missing (mingw-w64, g++-multilib,
#                   Wine with the i386 architecture), then runs both

# The packages each target needs, all checked before the target runs, so a
# partial toolchain skips the target with a note instead of failing it.
TARGETS32_MINGW_PACKAGES=(googletest g++-mingw-w64-i686 wine wine32:i386 libz-mingw-w64-dev)
TARGETS32_M32_PACKAGES=(googletest g++-multilib zlib1g-dev:i386)

# targets32_missing name...: the packages among the names not installed.
targets32_missing() {
  local p missing=()
  for p in "$@"; do have_packages "$p" || missing+=("$p"); done
  echo "${missing[*]}"
}

targets32_have_mingw() {
  [ -z "$(targets32_missing "${TARGETS32_MINGW_PACKAGES[@]}")" ] &&
    command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 &&
    command -v wine >/dev/null 2>&1 &&
    [ -f /usr/src/googletest/CMakeLists.txt ]
}

targets32_have_m32() {
  [ -z "$(targets32_missing "${TARGETS32_M32_PACKAGES[@]}")" ] || return 1
  [ -f /usr/src/googletest/CMakeLists.txt ] || return 1
  # The multilib compilers are there when a -m32 program links.
  local probe
  probe=$(mktemp -d) || return 1
  printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' >"$probe/p.cpp"
  g++ -m32 -pthread "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
  local rc=$?
  rm -rf "$probe"
  return $rc
}

targets32_install() {
  need_packages googletest g++-mingw-w64-i686 g++-multilib || return 1
  # Wine's 32-bit loader comes from the i386 architecture.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "the i386 architecture is needed for Wine: run as root" >&2
      return 1
    fi
    echo "adding the i386 architecture"
    dpkg --add-architecture i386 || return 1
    unset PLC_APT_UPDATED  # the package lists must be read again
  fi
  # zlib for both targets (a suite checks the CRC-32 against it).
  need_packages "${TARGETS32_MINGW_PACKAGES[@]}" "${TARGETS32_M32_PACKAGES[@]}" || return 1
}

# The scan timer's regularity under Wine, for the record (not a test).
targets32_scan_period() {
  local dir=$1
  [ -x "$dir/bin/scan_period.exe" ] || return 0
  echo "=== mingw32: scan period under Wine (informational)"
  env WINEPREFIX="$root/$dir/wineprefix" WINEARCH=win32 WINEDEBUG=-all \
    WINEDLLOVERRIDES=mscoree,mshtml= timeout 120 wine "$dir/bin/scan_period.exe" 500 20 ||
    echo "scan_period did not run"
}

run_targets32() {  # all (0 or 1)
  local all=${1:-0}
  if [ "$all" = 1 ]; then
    targets32_install || { failed+=("32-bit toolchains (install)"); return; }
  fi

  if targets32_have_mingw; then
    mkdir -p build-mingw32
    run_suite mingw32 build-mingw32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
      -DPLC_BUILD_BENCH=OFF
    targets32_scan_period build-mingw32
    # Let the prefix's wineserver finish before the run goes on.
    env WINEPREFIX="$root/build-mingw32/wineprefix" timeout 60 wineserver -w >/dev/null 2>&1 || true
  elif [ "$all" = 1 ]; then
    failed+=("mingw32 (toolchain missing after install)")
  else
    echo "=== mingw32: skipped (missing: $(targets32_missing "${TARGETS32_MINGW_PACKAGES[@]}");" \
      "scripts/test --all installs them)"
  fi

  if targets32_have_m32; then
    mkdir -p build-m32
    run_suite m32 build-m32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-i686.cmake \
      -DPLC_BUILD_BENCH=OFF
  elif [ "$all" = 1 ]; then
    failed+=("m32 (toolchain missing after install)")
  else
    echo "=== m32: skipped (missing: $(targets32_missing "${TARGETS32_M32_PACKAGES[@]}");" \
      "scripts/test --all installs them)"
  fi
}
