# Shared by scripts/test, scripts/demo and scripts/fuzz. Source it; do not run it.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

log() { printf '== %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs, with apt, every package of scripts/packages.txt (plus any named here) that is
# not installed yet. Does nothing, and needs no network, when all are present.
ensure_packages() {
  local want missing=()
  want=$(grep -v '^\s*#' "$ROOT/scripts/packages.txt" | tr -s ' \n' '\n' | sed '/^$/d')
  for p in $want "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure DIR [cmake args...]: configures DIR (once). A new folder gets Ninja; one that is
# configured already keeps the generator it was made with (CMake refuses to switch).
configure() {
  local dir=$1; shift
  local generator=(-G Ninja)
  [ -f "$ROOT/$dir/CMakeCache.txt" ] && generator=()
  cmake -S "$ROOT" -B "$ROOT/$dir" "${generator[@]}" "$@" >/dev/null
}

# configure_build DIR [cmake args...]: configures (once) and builds DIR.
configure_build() {
  configure "$@"
  cmake --build "$ROOT/$1" -j "$JOBS"
}

# test_targets DIR [ctest selection...]: the build targets of the selected tests in the
# configured DIR (orvelle_add_test names a test after its executable's target). Building them
# builds what the tests start, too (their dependencies).
test_targets() {
  local dir=$1; shift
  ctest --test-dir "$ROOT/$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: *\([^ ]*\).*/\1/p' | sort -u
}
