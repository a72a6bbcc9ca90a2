#!/usr/bin/env bash
# End-to-end agent benchmark: a real server behind a local TLS front, and
# `skelmir agent` in loop mode at a 100 ms flush interval tailing a request
# log. A writer appends N lines as fast as it can; the run ends when the
# agent's cursor has reached the end of the file and its spool is empty
# (every batch acknowledged). Prints the rate from appended line to
# acknowledged record, the ratio to the writer's own rate in the same run,
# the agent's CPU share (CPU seconds over wall seconds) and its peak RSS.
#
# Usage: bench/agent_tls_e2e.sh <path to skelmir> [lines, default 200000]
# batch_records=N in the environment sets the agent's batch size (default 5000).
set -euo pipefail

skelmir=${1:?usage: agent_tls_e2e.sh <path to skelmir> [lines]}
skelmir=$(cd "$(dirname "$skelmir")" && pwd)/$(basename "$skelmir")
lines=${2:-200000}
flush=100ms
source "$(dirname "$0")/../tests/e2e/tls_env.sh"

agent enroll -enrollment-file="$work/enrollment.json" >/dev/null || fail "agent enroll failed"
"$skelmir" agent -config="$work/agent.json" "${dev[@]}" 2>"$work/agent.err" &
agent_pid=$!

python3 - "$work" "$lines" "$agent_pid" <<'PY'
import json, os, sys, time
work, lines, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
log = os.path.join(work, "app.log")
tick = os.sysconf("SC_CLK_TCK")

def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def peak_rss_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0

def delivered(size):
    try:
        with open(os.path.join(work, "spool", "state.json")) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return False
    offset = state.get("streams", {}).get("app", {}).get("offset", 0)
    pending = 0
    for root, _, files in os.walk(os.path.join(work, "spool")):
        pending += sum(1 for name in files if name.endswith(".zst"))
    return offset >= size and pending == 0

cpu0 = cpu_seconds()
start = time.monotonic()
with open(log, "a") as f:
    for i in range(0, lines, 1000):
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        f.write("".join(
            '{"timestamp":"%s","request_id":"r%d","method":"GET","path":"/items/%d","status":200,'
            '"duration_ms":%d,"host":"shop.example.com","user_agent":"bench/1.0"}\n'
            % (now, n, n % 40, n % 977) for n in range(i, min(i + 1000, lines))))
        f.flush()
written = time.monotonic()
size = os.path.getsize(log)
deadline = written + 600
while not delivered(size):
    if time.monotonic() > deadline:
        sys.exit("agent_tls_e2e: the agent did not catch up within 10 minutes")
    time.sleep(0.02)
done = time.monotonic()
wall = done - start
cpu = cpu_seconds() - cpu0
print(f"lines={lines} bytes={size} writer={lines / (written - start):.0f} lines/s "
      f"delivered={lines / wall:.0f} rec/s ratio_to_writer={(lines / wall) / (lines / (written - start)):.3f} "
      f"catch_up_after_write={1000 * (done - written):.0f} ms agent_cpu_share={cpu / wall:.2f} "
      f"agent_cpu_per_1k={1e6 * cpu / lines:.1f} ms agent_peak_rss={peak_rss_mib():.1f} MiB")
PY
kill -TERM "$agent_pid"
wait "$agent_pid" || fail "the agent did not exit cleanly: $(tail -n 3 "$work/agent.err")"
