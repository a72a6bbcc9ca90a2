# Shared by scripts/run, scripts/test and scripts/bench (sourced, not run).
#
# skelmir_prepare "$@": installs the Debian packages that are missing, then
# makes sure the rest runs as the user who asked for it. Only the package
# installation needs root: under sudo, the rest of the script runs again as
# $SUDO_USER, so nothing in the checkout ends up owned by root and the next
# plain run still works.
#
# skelmir_build DIR [CMAKE OPTIONS...] -- [BUILD OPTIONS...]: configures and
# builds DIR, printing a few progress lines; the compiler's output goes to
# DIR/build.log, whose end is printed when the build fails.
#
# SKELMIR_JOBS sets the number of parallel build and test jobs (default: the
# number of processors).

skelmir_prepare() {
  local self
  self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  # What the scripts write in the checkout.
  local owned_paths=(build .dev tests/browser/node_modules) owned
  if [[ -z ${SKELMIR_PREPARED:-} ]]; then
    scripts/setup --debian
  fi
  if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && ${SUDO_USER} != root ]]; then
    # What an earlier run as root left behind goes back to its user.
    for owned in "${owned_paths[@]}"; do
      if [[ -e $owned ]]; then chown -R "$SUDO_USER": "$owned"; fi
    done
    local keep=() name
    for name in SKELMIR_JOBS SKELMIR_RUN_PORT SKELMIR_BENCH_TAIL_MB; do
      if [[ -n ${!name:-} ]]; then keep+=("$name=${!name}"); fi
    done
    exec sudo -u "$SUDO_USER" -H -- env SKELMIR_PREPARED=1 "${keep[@]}" "$self" "$@"
  fi
  for owned in "${owned_paths[@]}"; do
    if [[ -e $owned && ! -w $owned ]]; then
      echo "$(basename "$0"): $owned/ belongs to another user; run: sudo chown -R $(id -un): $owned" >&2
      exit 1
    fi
  done
  export CCACHE_BASEDIR="$PWD"
  # Debug builds carry the build directory in their debug information; leaving
  # it out of the hash lets separate build trees share the cache.
  export CCACHE_NOHASHDIR=1
}

skelmir_jobs() {
  echo "${SKELMIR_JOBS:-$(nproc)}"
}

skelmir_build() {
  local build=$1 configure=() name
  shift
  while (($# > 0)) && [[ $1 != -- ]]; do configure+=("$1"); shift; done
  if (($# > 0)); then shift; fi
  name="scripts/$(basename "$0")"
  mkdir -p "$build"
  local log="$build/build.log" start=$SECONDS
  echo "$name: building $build (compiler output in $log)" >&2
  if ! cmake -S . -B "$build" -G Ninja "${configure[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "$name: configuring $build failed; the whole output is in $log" >&2
    return 1
  fi
  # Every line goes to the log; a progress line at each tenth of the steps.
  if ! cmake --build "$build" -j "$(skelmir_jobs)" "$@" 2>&1 |
    awk -v logfile="$log" -v name="$name" '
      { print >> logfile; fflush(logfile) }
      /^\[[0-9]+\/[0-9]+\] / {
        split(substr($1, 2, length($1) - 2), step, "/")
        tenth = int(step[1] * 10 / step[2])
        if (tenth > shown && step[2] >= 20) {
          shown = tenth
          printf "%s: built %d of %d steps\n", name, step[1], step[2] > "/dev/stderr"
        }
      }'; then
    tail -n 30 "$log" >&2
    echo "$name: building $build failed; the whole output is in $log" >&2
    return 1
  fi
  echo "$name: $build is ready ($((SECONDS - start)) s)" >&2
}
