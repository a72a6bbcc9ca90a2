#!/usr/bin/env bash
# The agent in loop mode under the faults that lose lines, against a real
# server behind a local TLS front:
#   - the log rotated by rename, compress and delete every 0.4 s while the
#     agent reads it every second, and every 2.5 s but never before the
#     agent has opened the file (then nothing may be lost);
#   - the front down until the spool is full, and the log rotated meanwhile;
#   - the front down while an unusable line and two rotations to an empty
#     file move the cursor without records.
# Every appended line must become exactly one queryable record; where lines
# were truly gone (a rotated file compressed and deleted before any read)
# the agent's state must count a discontinuity.
#
# Usage: tests/e2e/agent_faults.sh <path to the skelmir executable>
# Needs: caddy, curl, python3 (scripts/setup installs them).
set -euo pipefail

skelmir=${1:?usage: agent_faults.sh <path to skelmir>}
skelmir=$(cd "$(dirname "$skelmir")" && pwd)/$(basename "$skelmir")
flush=1s
source "$(dirname "$0")/tls_env.sh"

source "$(dirname "$0")/agent_cases.sh"

agent enroll -enrollment-file="$work/enrollment.json" >/dev/null || fail "agent enroll failed"

# An agent of its own per case: stream <name>, tailing $work/<name>/app.log.
start_agent() {  # name flush batch_records max_spool_bytes
  mkdir -p "$work/$1"
  : >>"$work/$1/app.log"
  python3 - "$work" "$@" <<'PY'
import json, sys
work, name, flush, batch, quota = sys.argv[1:]
config = json.load(open(f"{work}/agent.json"))
config.update(spool_dir=f"{work}/{name}-spool", state_file=f"{work}/{name}-spool/state.json",
              flush_interval=flush, batch_records=int(batch), max_spool_bytes=int(quota),
              sources=[{"kind": "requestlog_jsonl", "path": f"{work}/{name}/app.log", "stream_id": name}])
with open(f"{work}/{name}.json", "w") as f:
    json.dump(config, f)
PY
  "$skelmir" agent -config="$work/$1.json" "${dev[@]}" 2>"$work/$1.err" &
  agent_pids[$1]=$!
}

# Appends lines "<name>-<n>" (n from 1) and rotates like the web server:
# rename to a time-stamped name, open a new file, compress the renamed one
# and delete it. Prints the number of lines written.
#
# With "paced", a rotation falls due every rotate_every seconds but waits
# until the agent's cursor names the file at the path, so that the agent
# has opened every file before it is renamed, however slow the machine:
# such a rotation loses nothing. Every rotation that fell due within
# `seconds` is made, after the last line if need be. Without "paced" the
# rotations keep the clock, and a file may come and go between two reads.
write_log() {  # name lines_per_second seconds rotate_every route_bytes [paced]
  python3 - "$work/$1/app.log" "$work/$1-spool/state.json" "$@" <<'PY'
import gzip, json, os, shutil, sys, time
path, state, name, rate, seconds, every, route_bytes = sys.argv[1:3] + [sys.argv[3]] + \
    [float(a) for a in sys.argv[4:8]]
paced = sys.argv[8:] == ["paced"]
count_file = os.path.dirname(path) + ".count"
n = int(open(count_file).read()) if os.path.exists(count_file) else 0
total = n + int(seconds * rate)
first = n
out = open(path, "a")

def opened_by_agent():
    try:
        return json.load(open(state))["streams"][name]["inode"] == os.stat(path).st_ino
    except (OSError, ValueError, KeyError):
        return False

start = time.monotonic()
next_rotation = start + every if every > 0 else float("inf")
planned = int(seconds / every) if paced and every > 0 else 0
rotations = 0
while n < total or rotations < planned:
    now = time.monotonic()
    if paced and now > start + seconds + 120:
        sys.exit(f"{name}: the agent did not open {path} within two minutes")
    if now >= next_rotation and (not paced or opened_by_agent()):
        rotations += 1
        out.close()
        stamp = time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime()) + ".%03d" % (time.time() * 1000 % 1000)
        rotated = os.path.join(os.path.dirname(path), "app-" + stamp + ".log")
        os.rename(path, rotated)
        out = open(path, "a")
        with open(rotated, "rb") as src, gzip.open(rotated + ".gz", "wb") as dst:
            shutil.copyfileobj(src, dst)
        os.unlink(rotated)
        next_rotation += every
    due = min(total, first + int((now - start) * rate) + 1)
    lines = []
    while n < due:
        n += 1
        route = "/r/" + os.urandom(int(route_bytes) // 2).hex() if route_bytes else "/items"
        lines.append(json.dumps({"timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                 "request_id": f"{name}-{n}", "method": "GET", "status": 200,
                                 "route": route}) + "\n")
    out.write("".join(lines))
    out.flush()
    time.sleep(0.01)
out.close()
open(count_file, "w").write(str(n))
print(n)
PY
}

rotate() {  # name: rename, new empty file, compress and delete the renamed one
  local rotated="$work/$1/app-$(date -u +%Y-%m-%dT%H-%M-%S.%3N).log"
  mv "$work/$1/app.log" "$rotated"
  : >"$work/$1/app.log"
  gzip "$rotated"
}

append() {  # name text-line
  printf '%s\n' "$2" >>"$work/$1/app.log"
}

logged() { grep -q "$2" "$work/$1.err" 2>/dev/null; }
spooled_at_least() { (($(pending "$1") >= $2)); }
cursor_is() { [[ $(cursor "$1" "$2") == "$3" ]]; }

expect_records() {  # name want
  local deadline=$((SECONDS + 120)) got
  until got=$(records "$1") && [[ $got == "$2 $2" ]]; do
    ((SECONDS < deadline)) || fail "stream $1: expected $2 records with $2 distinct ids, found (records, ids) $got"
    sleep 0.2
  done
}
# The agent's cursor names the file now at the path: it has opened it.
opened() {  # name
  [[ $(cursor "$1" inode) == $(stat -c %i "$work/$1/app.log") ]]
}

# Rotation at two intervals, both at once. Lines written before the agent
# first opened the log could be rotated away unseen, so the writers start
# once it has.
start_agent rot04 1s 5000 268435456
start_agent rot25 1s 5000 268435456
wait_for 120 "rot04 to open its log" opened rot04
wait_for 120 "rot25 to open its log" opened rot25
write_log rot04 200 4 0.4 0 >"$work/rot04.lines" &
writer04=$!
written25=$(write_log rot25 200 6 2.5 0 paced) || fail "the rot25 writer failed"
wait "$writer04" || fail "the rot04 writer failed"
written04=$(cat "$work/rot04.lines")
wait_for 180 "rot04 to catch up" caught_up rot04
wait_for 180 "rot25 to catch up" caught_up rot25
expect_records rot25 "$written25"
[[ $(cursor rot25 discontinuities) == 0 ]] || fail "rot25 counted a discontinuity"
read -r got04 ids04 < <(records rot04)
((got04 == ids04)) || fail "rot04: $got04 records but $ids04 distinct ids"
((got04 <= written04)) || fail "rot04: $got04 records from $written04 lines"
lost04=$(cursor rot04 discontinuities)
((got04 == written04 || lost04 > 0)) || fail "rot04: $((written04 - got04)) of $written04 lines lost uncounted"
stop_agent rot04
stop_agent rot25

# A spool filled to its quota while the front is down, and a rotation
# meanwhile: the old file's rest waits in its descriptor until it is spooled.
# Lines carry 800 bytes that do not compress: two batches of 500 fit in the
# 1 MiB quota, the third (400 lines) does not, and after the rotation the
# old file's rest is read with the new file's lines in one read that cannot
# be spooled.
stop_caddy
mkdir -p "$work/quota"
written=$(write_log quota 4000 0.35 0 1600)
start_agent quota 200ms 500 1048576
wait_for 120 "the quota to be reached" logged quota "agent spool quota exhausted"
[[ $(pending quota) == 2 ]] || fail "quota: $(pending quota) batches fit in the quota, not 2"
rotate quota
written=$(write_log quota 1000 0.1 0 2000)
cycles() { grep -c "skelmir agent cycle: " "$work/quota.err" || true; }
before=$(cycles)
wait_for 120 "cycles after the rotation" eval '(($(cycles) >= before + 3))'
start_caddy
wait_for 180 "quota to catch up" caught_up quota
expect_records quota "$written"
[[ $(cursor quota discontinuities) == 0 ]] || fail "quota counted a discontinuity"
stop_agent quota

# An outage with an unusable line and two rotations to an empty file: the
# cursor moves without records while batches wait, and collection goes on.
stop_caddy
start_agent outage 200ms 5000 268435456
for i in 1 2 3 4; do append outage "{\"request_id\":\"outage-$i\"}"; done
wait_for 120 "the first batch" spooled_at_least outage 1
append outage "not a json line"
wait_for 120 "the unusable line to be counted" cursor_is outage dropped_records 1
for round in 1 2; do
  rotate outage
  wait_for 120 "the agent to follow rotation $round" cursor_is outage inode "$(stat -c %i "$work/outage/app.log")"
  for i in 1 2 3 4; do append outage "{\"request_id\":\"outage-$round-$i\"}"; done
  wait_for 120 "batch $((round + 1))" spooled_at_least outage $((round + 1))
done
! logged outage "conflicts with agent state" || fail "outage: $(grep -m1 conflicts "$work/outage.err")"
start_caddy
wait_for 180 "outage to catch up" caught_up outage
expect_records outage 12
[[ $(cursor outage dropped_records) == 1 && $(cursor outage discontinuities) == 0 ]] ||
  fail "outage: dropped $(cursor outage dropped_records), discontinuities $(cursor outage discontinuities)"
stop_agent outage

echo "agent_faults: ok (rotation every 0.4 s: $got04 of $written04 lines, discontinuities $lost04;" \
  "every 2.5 s: $written25 of $written25; quota: $written of $written; outage: 12 of 12)"
