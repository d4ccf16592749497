# Shared by scripts/run, scripts/test and .ci/run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${TOLVA_BUILD_DIR:-$ROOT/build}"
JOBS="${TOLVA_JOBS:-$(nproc)}"  # TOLVA_JOBS: fewer parallel jobs on a shared machine

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# Installs the Debian packages in scripts/lib/apt-packages.txt that are missing.
install_system_deps() {
  local wanted=() missing=() pkg
  local -A installed=()
  mapfile -t wanted < <(grep -Ev '^[[:space:]]*(#|$)' "$ROOT/scripts/lib/apt-packages.txt")
  # one query for all of them (a process per package takes seconds on a busy machine)
  while read -r pkg; do installed[$pkg]=1; done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null |
    awk '/ install ok installed$/ {print $1}')
  for pkg in "${wanted[@]}"; do
    [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
  done
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    local sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Installs the npm packages of every package.json of ours (from their
# lockfiles), or of the folders given.
install_node_deps() { # [dir...]
  local dir dirs=("$@")
  [ ${#dirs[@]} -gt 0 ] || dirs=(frontend tests/e2e tests/service-double)
  for dir in "${dirs[@]}"; do
    [ -f "$ROOT/$dir/package.json" ] || continue
    # installed again whenever the lockfile's content differs from the one installed
    local want have=
    want=$(sha256sum "$ROOT/$dir/package-lock.json" | cut -d' ' -f1)
    [ -f "$ROOT/$dir/node_modules/.lock-hash" ] && have=$(cat "$ROOT/$dir/node_modules/.lock-hash")
    if [ "$want" != "$have" ]; then
      log "npm ci in $dir"
      (cd "$ROOT/$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || return 1
      echo "$want" > "$ROOT/$dir/node_modules/.lock-hash"
    fi
  done
}

# The test voice node (tests/voice-node): its npm packages, installed without
# mediasoup's own install step (that one downloads a worker), and its media
# worker, built once per version and cached outside the tree.
install_voice_node() {
  local dir="$ROOT/tests/voice-node"
  local want have=
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  [ -f "$dir/node_modules/.lock-hash" ] && have=$(cat "$dir/node_modules/.lock-hash")
  if [ "$want" != "$have" ]; then
    log "npm ci in tests/voice-node"
    (cd "$dir" && MEDIASOUP_WORKER_BIN=built-by-scripts/lib/voice-node npm ci --no-audit --no-fund --loglevel=error >/dev/null) || return 1
    echo "$want" > "$dir/node_modules/.lock-hash"
  fi
  "$ROOT/scripts/lib/voice-node" >/dev/null
}

# A hash of what a build of the page depends on: the front end's sources and
# lockfile and the VITE_* build settings of the environment.
page_inputs_hash() {
  (cd "$ROOT/frontend" &&
    { find . \( -path ./node_modules -o -path ./dist -o -path ./public/sounds -o -name '*.tsbuildinfo' -o -name '*.inputs-hash' \) -prune -o -type f -print0 |
        LC_ALL=C sort -z | xargs -0 sha256sum
      env | grep '^VITE_' | LC_ALL=C sort
    } | sha256sum | cut -d' ' -f1)
}

# Runs "$@" (a build of the page into OUT) unless OUT holds a build of the same
# inputs; the hash is kept beside OUT (not in it: every file in OUT is embedded).
build_page_if_changed() { # out command...
  local out=$1; shift
  if page_up_to_date "$out"; then
    log "the page in $out is up to date"
    return 0
  fi
  local want
  want=$(page_inputs_hash)
  rm -f "$out.inputs-hash"
  "$@" || return 1
  echo "$want" > "$out.inputs-hash"
}
page_up_to_date() { # out
  [ -f "$1/index.html" ] && [ -f "$1.inputs-hash" ] && [ "$(cat "$1.inputs-hash")" = "$(page_inputs_hash)" ]
}

# The page with its checks (type check), as the program embeds it.
build_frontend() {
  log "building the front end"
  build_page_if_changed "$ROOT/frontend/dist" bash -c 'cd "$1/frontend" && npm run --silent build' _ "$ROOT"
}

# The page alone (no checks) into OUT, for scripts/run.
build_page() { # out
  log "building the page into $1"
  build_page_if_changed "$1" bash -c 'cd "$1/frontend" && node scripts/make-sounds.mjs &&
    node_modules/.bin/vite build --logLevel error --outDir "$2" --emptyOutDir' _ "$ROOT" "$1"
}

# With ccache installed, compilations go through it: a later build of the same
# sources (another clone on this machine too) takes the objects from its cache.
ccache_args() {
  command -v ccache >/dev/null 2>&1 || return 0
  echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
}
# Paths below the tree are hashed relative to it, so clones share the cache.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

# The program and its tests (not the benchmarks: -DTOLVA_BENCH=ON adds them).
build_native() { # [targets...]
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  log "building the program"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(ccache_args) >/dev/null &&
    cmake --build "$BUILD" -j "$JOBS" "${targets[@]}"
}

# The program alone under AddressSanitizer, for the end-to-end exit test.
build_asan() {
  log "building the program with AddressSanitizer"
  cmake -S "$ROOT" -B "$BUILD-asan" -G Ninja -DTOLVA_ASAN=ON -DCMAKE_BUILD_TYPE=Debug $(ccache_args) \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null &&
    cmake --build "$BUILD-asan" -j "$JOBS" --target tolva
}

build_fuzz() {
  log "building the fuzz targets"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD-fuzz" -G Ninja -DTOLVA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(ccache_args) >/dev/null &&
    cmake --build "$BUILD-fuzz" -j "$JOBS"
}
