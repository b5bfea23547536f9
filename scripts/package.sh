#!/usr/bin/env bash
# Builds the Debian packages into build/pkg: installs what is missing (as setup does),
# builds the release programs with Debian's hardening flags, packs them with CPack and
# checks each package with lintian (errors fail the build).
#   scripts/package.sh -> build/pkg/sundrel_<version>_<arch>.deb (the service, no Qt)
#                         build/pkg/sundrel-desktop_<version>_<arch>.deb (the window programs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

out=build/pkg
# Debian's build flags: fortify, stack protector, relro/now, PIE.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS

# The benchmarks are built here too, beside the programs (they are not packed).
args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DSDR_SANITIZE=OFF
  -DSDR_BUILD_TESTS=OFF -DSDR_BUILD_BENCH=ON)
. scripts/ccache.sh
cmake -S . -B "$out" -G Ninja "${args[@]}" >/dev/null
cmake --build "$out" -j "$(nproc)"
rm -f "$out"/sundrel_*.deb "$out"/sundrel-desktop_*.deb
(cd "$out" && cpack -G DEB >/dev/null)

# lintian's errors fail the build; warnings and notes are shown.
for deb in "$out"/sundrel_*.deb "$out"/sundrel-desktop_*.deb; do
  lintian --fail-on error --info "$deb"
  echo "package: $deb"
done
