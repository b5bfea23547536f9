# Shared by the package tests. The packages are the ones scripts/package.sh built; without
# them a test is skipped (77), unless SDR_REQUIRE_PACKAGE is set, as CI sets it.
find_package() {
  local dir="$1" deb
  deb="$(ls "$dir"/sundrel_*.deb 2>/dev/null | head -n 1 || true)"
  if [ -z "$deb" ]; then
    echo "no package in $dir: run scripts/package.sh" >&2
    if [ -n "${SDR_REQUIRE_PACKAGE:-}" ]; then exit 1; fi
    exit 77
  fi
  echo "$deb"
}

# The desktop package beside it; missing while the service package is there is a failure.
find_desktop_package() {
  local deb
  deb="$(ls "$1"/sundrel-desktop_*.deb 2>/dev/null | head -n 1 || true)"
  if [ -z "$deb" ]; then
    echo "no sundrel-desktop package in $1: run scripts/package.sh" >&2
    exit 1
  fi
  echo "$deb"
}

failures=0
check() {  # check "what" command...: runs the command, reports and counts a failure
  local what="$1"
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
