# Shared helpers of the scripts.

# have_packages pkg...: true when every one of the Debian packages is
# installed (a name may carry an architecture: zlib1g-dev:i386).
have_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || return 1
  done
}

# need_packages pkg...: installs the Debian packages that are missing, when
# running as root with apt-get (waiting for another install's lock rather
# than failing); otherwise says which are missing.
need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing: ${missing[*]}"
    if [ -z "${PLC_APT_UPDATED:-}" ]; then
      apt-get -o DPkg::Lock::Timeout=600 update -qq || return 1
      PLC_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
    return 0
  fi
  echo "missing packages (install them, or run as root): ${missing[*]}" >&2
  return 1
}
