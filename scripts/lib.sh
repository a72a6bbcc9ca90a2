# Shared by scripts/run, scripts/test and scripts/bench (sourced, not run).
#
# skelmir_prepare "$@": installs what is missing, then makes sure the build
# runs as the user who asked for it. Only the package installation needs
# root: under sudo, the rest of the script runs again as $SUDO_USER, so the
# build tree never ends up owned by root and the next plain run still works.

skelmir_prepare() {
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  if [[ -z ${SKELMIR_PREPARED:-} ]]; then
    scripts/setup
  fi
  if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && ${SUDO_USER} != root ]]; then
    # A tree that an earlier root build left behind goes back to its user.
    if [[ -d build ]]; then
      chown -R "$SUDO_USER": build
    fi
    exec sudo -u "$SUDO_USER" -H -- env SKELMIR_PREPARED=1 "$0" "$@"
  fi
  if [[ -d build && ! -w build ]]; then
    echo "$(basename "$0"): build/ belongs to another user; run: sudo chown -R $(id -un): build" >&2
    exit 1
  fi
  export CCACHE_BASEDIR="$PWD"
  # Debug builds carry the build directory in their debug information; leaving
  # it out of the hash lets separate build trees share the cache.
  export CCACHE_NOHASHDIR=1
}
