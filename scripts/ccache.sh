# Sourced by the build scripts: appends to the array `args` the CMake options that put one
# compiler cache in front of the compilers. The cache lives outside the clone and is shared
# by every checkout on this machine: paths are rewritten relative to the build folder, so
# two clones hit the same entries. The launcher carries the settings, so a later
# `cmake --build` by hand uses the same cache.
if command -v ccache >/dev/null; then
  cache_dir="${CCACHE_DIR:-/var/cache/sundrel/ccache}"
  mkdir -p "$cache_dir"
  launcher="env;CCACHE_DIR=$cache_dir;CCACHE_BASEDIR=$(dirname "$PWD");CCACHE_NOHASHDIR=1;ccache"
  args+=("-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher")
fi
