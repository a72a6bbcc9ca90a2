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
# skelmir_ctest DIR [CTEST OPTIONS...]: runs the tests of DIR with CTest,
# printing a few progress lines, each failure as it happens, then the end of
# each failed test's output, each skipped test with its reason and CTest's
# closing lines; CTest's whole output goes to DIR/test.log. Returns CTest's
# status.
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

skelmir_ctest() {
  local build=$1 name log results status codes start=$SECONDS
  shift
  name="scripts/$(basename "$0")"
  build=$(cd "$build" && pwd)
  log="$build/test.log"
  results="$build/test-results.xml"
  rm -f "$results"
  echo "$name: running the tests of ${build#"$PWD"/} (their output in ${log#"$PWD"/})" >&2
  # Every line goes to the log; a progress line at each tenth of the tests,
  # and a line for each test that fails. A CTest result line reads
  # " 12/923 Test  #45: Name ......   Passed    0.12 sec".
  if (cd "$build" && ctest --output-on-failure --output-junit "$results" \
    --test-output-size-passed 65536 --test-output-size-failed 1048576 \
    --test-output-truncation middle -j "$(skelmir_jobs)" --timeout 600 "$@") 2>&1 |
    awk -v logfile="$log" -v name="$name" '
      { print > logfile; fflush(logfile) }
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
        split($1, step, "/")
        test = $4
        result = $0
        sub(/^.* \.+ */, "", result)
        sub(/^\*+/, "", result)
        gsub(/ +/, " ", result)
        if (result !~ /^(Passed|Skipped) /) {
          failed++
          printf "%s: failed: %s (%s)\n", name, test, result > "/dev/stderr"
        }
        tenth = int(step[1] * 10 / step[2])
        if (tenth > shown && step[2] >= 20) {
          shown = tenth
          printf "%s: ran %d of %d tests, %d failed\n", name, step[1], step[2], failed > "/dev/stderr"
        }
      }'; then
    status=0
  else
    codes=("${PIPESTATUS[@]}")
    status=${codes[0]}
    ((status != 0)) || status=${codes[1]}
  fi
  if [[ -s $results ]]; then
    python3 - "$results" "$log" <<'PY' || status=1
import re
import sys
import xml.etree.ElementTree as ET

TAIL = 40
# "Failed", "Timeout", "Exception: SegFault", ... from CTest's result lines.
outcome = {}
for line in open(sys.argv[2], errors="replace"):
    m = re.match(r" *\d+/\d+ Test +#\d+: (\S+) \.+ *\**(.*?) +[0-9.]+ sec$", line)
    if m:
        outcome[m.group(1)] = m.group(2)
failed, skipped = [], []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    test, out = case.get("name"), case.findtext("system-out") or ""
    result = outcome.get(test, "Passed" if case.get("status") == "run" else "Failed")
    if result == "Passed":
        continue
    if result != "Skipped":
        failed.append((test, result, float(case.get("time") or 0), out))
    else:
        # GoogleTest prints "file:line: Skipped" and then the reason.
        lines = out.splitlines()
        reason = []
        for i, line in enumerate(lines):
            if line.endswith(": Skipped"):
                for rest in lines[i + 1:]:
                    if rest.startswith("[  SKIPPED ]"):
                        break
                    reason.append(rest.strip())
                break
        if not reason:
            reason = [l for l in lines if l.strip()][-1:] or ["no reason given"]
        skipped.append((test, " ".join(r for r in reason if r)))

for test, result, seconds, out in failed:
    lines = out.rstrip("\n").splitlines()
    print(f"---- {test} ({result} after {seconds:.1f} s);",
          "its output:" if len(lines) <= TAIL else f"the last {TAIL} of its {len(lines)} lines:")
    for line in lines[-TAIL:]:
        print("  " + line)
if skipped:
    print(f"{len(skipped)} test{'s' if len(skipped) != 1 else ''} skipped:")
    for test, reason in skipped:
        print(f"  {test}: {reason}")
PY
  fi
  if ! grep -q "^ *[0-9]\+/[0-9]\+ Test \+#" "$log"; then
    # No test ran: CTest's own words say why.
    tail -n 20 "$log"
  fi
  echo "$name: tests done in $((SECONDS - start)) s; the whole output is in ${log#"$PWD"/}"
  grep -E "^[0-9]+% tests passed|^Total Test time" "$log" || true
  return "$status"
}
