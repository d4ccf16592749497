# Shared by scripts/run, scripts/test and .ci/run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${TOLVA_BUILD_DIR:-$ROOT/build}"
JOBS="$(nproc)"

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# Installs the Debian packages in scripts/lib/apt-packages.txt that are missing.
install_system_deps() {
  local missing=()
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done < "$ROOT/scripts/lib/apt-packages.txt"
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    local sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Installs the npm packages of every package.json of ours (from their lockfiles).
install_node_deps() {
  local dir
  for dir in frontend tests/e2e tests/service-double; do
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

build_frontend() {
  log "building the front end"
  (cd "$ROOT/frontend" && npm run --silent build)
}

build_native() {
  log "building the program"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$BUILD" -j "$JOBS"
}

# The program alone under AddressSanitizer, for the end-to-end exit test.
build_asan() {
  log "building the program with AddressSanitizer"
  cmake -S "$ROOT" -B "$BUILD-asan" -G Ninja -DTOLVA_ASAN=ON -DTOLVA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null &&
    cmake --build "$BUILD-asan" -j "$JOBS" --target tolva
}

build_fuzz() {
  log "building the fuzz targets"
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD-fuzz" -G Ninja -DTOLVA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$BUILD-fuzz" -j "$JOBS"
}
