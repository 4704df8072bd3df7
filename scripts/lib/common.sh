# Shared by the scripts: package installation and the build.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages the agent, its tests, the test bed and the benchmarks need.
VANTREL_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev libexpected-dev
  libsqlitecpp-dev libsqlite3-dev sqlite3 libfmt-dev libssl-dev openssl
  libgtest-dev libgmock-dev ccache
  python3 curl procps iproute2
  wrk nginx
)

# Installs whatever is missing; waits for the dpkg lock instead of failing.
install_packages() {
  local missing=()
  local p extra=()
  # Companions of the test bed list their packages in scripts/packages/*.txt
  # (one name per line, # comments).
  local f
  for f in "$ROOT"/scripts/packages/*.txt; do
    [ -f "$f" ] || continue
    while read -r p _; do
      case "$p" in ""|\#*) continue ;; esac
      extra+=("$p")
    done < "$f"
  done
  for p in "${VANTREL_PACKAGES[@]}" "${extra[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" >/dev/null
}

# Compiler cache: a clean clone on a machine that built the same sources
# before compiles from the cache. Paths are hashed relative to the tree, so
# clones and work trees in other directories share it.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}

# cmake_configure DIR [cmake options...]: configures DIR with the compiler
# cache as launcher when it is installed.
cmake_configure() {
  local dir=$1
  shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

# build DIR [cmake options...]: configures, then builds. A build directory
# is configured again when the options it was made with change (a stamp in
# the directory keeps them), so a directory never builds with stale options.
build() {
  local dir=$1
  shift
  local wanted="$*"
  local stamp="$dir/.vantrel-options"
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    cmake_configure "$dir" "$@"
    printf '%s' "$wanted" > "$stamp"
  fi
  cmake --build "$dir" -j "$(nproc)"
}
