#!/usr/bin/env bash
# The agent in loop mode against the rotation schemes people use, against a
# real server behind a local TLS front. Each scheme runs deterministically:
# the agent is held with SIGSTOP (or killed with SIGKILL) while the log
# rotates, then let go (or started again).
#   - numbered names (.1 -> .2 -> ...) compressed at once, and a rotation
#     later (delaycompress);
#   - time-stamped names, uncompressed and compressed a rotation later;
#   - rename, new file, and the application writing to the renamed file
#     until it reopens its log;
#   - copy then truncate, with the copy kept or compressed at once (gzip,
#     and zstd reading standard input as logrotate's compresscmd does);
#   - delete and recreate across a kill, with and without the new file
#     taking the old inode number;
#   - a kill, then the cursor's file deleted while a newer rotated file is
#     still there;
# and at their edges:
#   - a second copy then truncate while the agent still reads the first copy;
#   - copy then truncate with lines read between the copy and the
#     truncation;
#   - an idle log renamed and compressed at once, the application writing
#     to it through its descriptor right after the agent saw the rotation;
#   - rotated files last written in one clock tick, while running and after
#     a restart;
#   - a truncation in a directory too large to list;
#   - a renamed file that keeps growing (a writer that never reopens), also
#     under numbered names kept for many rotations after it;
#   - read to the end, killed, then compressed a rotation later twice;
#   - dated names compressed at once (gzip, and pzstd), ten rotations while
#     held;
#   - `skelmir agent -once` run by a timer (a new process every half second,
#     its grace period longer than the time between runs) across a rename
#     and reopen.
# Every appended line that still exists on disk must become exactly one
# queryable record, none twice; the agent's state must count one
# discontinuity per file whose lines were truly gone, and none elsewhere.
#
# Usage: tests/e2e/agent_rotation.sh <path to the skelmir executable>
# Needs: caddy, curl, python3, gzip, zstd (scripts/setup installs them).
set -euo pipefail

skelmir=${1:?usage: agent_rotation.sh <path to skelmir>}
skelmir=$(cd "$(dirname "$skelmir")" && pwd)/$(basename "$skelmir")
flush=1s
source "$(dirname "$0")/tls_env.sh"
source "$(dirname "$0")/agent_cases.sh"

declare -A flushes=() written=() gone=()

agent enroll -enrollment-file="$work/enrollment.json" >/dev/null || fail "agent enroll failed"

# Agent <name> tails $work/<name>/app.log into stream <name>, its spool and
# state in $work/<name>-spool.
configure() {  # name [flush]: writes the agent's configuration
  local name=$1
  flushes[$name]=${2:-${flushes[$name]:-200ms}}
  mkdir -p "$work/$name"
  [[ -e $work/$name/app.log ]] || : >"$work/$name/app.log"
  python3 - "$work" "$name" "${flushes[$name]}" <<'PY'
import json, sys
work, name, flush = sys.argv[1:]
config = json.load(open(f"{work}/agent.json"))
config.update(spool_dir=f"{work}/{name}-spool", state_file=f"{work}/{name}-spool/state.json",
              flush_interval=flush,
              sources=[{"kind": "requestlog_jsonl", "path": f"{work}/{name}/app.log", "stream_id": name}])
with open(f"{work}/{name}.json", "w") as f:
    json.dump(config, f)
PY
}
run() {  # name [flush]: starts (or starts again) the agent
  configure "$@"
  "$skelmir" agent -config="$work/$1.json" "${dev[@]}" 2>>"$work/$1.err" &
  agent_pids[$1]=$!
}
# `skelmir agent -once` run by a timer: a new process every half second
# until "$work/<name>-stop" exists.
run_once() {  # name [flush]
  configure "$@"
  ( while [[ ! -e $work/$1-stop ]]; do
      "$skelmir" agent -once -config="$work/$1.json" "${dev[@]}" 2>>"$work/$1.err" || true
      sleep 0.5
    done ) &
  agent_pids[$1]=$!
}
hold() {  # name: stops the agent where it is
  kill -STOP "${agent_pids[$1]}"
  local deadline=$((SECONDS + 30))
  until [[ $(awk '{print $3}' "/proc/${agent_pids[$1]}/stat") == T ]]; do
    ((SECONDS < deadline)) || fail "$1: the agent does not stop"
    sleep 0.01
  done
}
release() { kill -CONT "${agent_pids[$1]}"; }
kill9() {  # name: kills the agent at once, as a crash would
  kill -KILL "${agent_pids[$1]}"
  wait "${agent_pids[$1]}" 2>/dev/null || true
  unset "agent_pids[$1]"
}

# Appends n lines "<name>-<k>" to a file of the scheme (app.log unless
# named); `lost` marks lines that the scheme will destroy before the agent
# can read them.
write() {  # name n [file] [lost]
  local name=$1 n=$2 file=$work/$1/${3:-app.log} k
  local first=$((${written[$name]:-0} + 1))
  written[$name]=$((${written[$name]:-0} + n))
  [[ ${4:-} == lost ]] && gone[$name]=$((${gone[$name]:-0} + n))
  for ((k = first; k < first + n; k++)); do printf '{"request_id":"%s-%d"}\n' "$name" "$k"; done >>"$file"
}

# The agent has read everything at the path and delivered it.
settle() { wait_for 120 "$1 to read everything" caught_up "$1"; }

# Every line still on disk arrived once, and discontinuities were counted
# once per file the scheme destroyed unread (`counted`).
check() {  # name counted
  local want=$((${written[$1]} - ${gone[$1]:-0})) got="" seen
  settle "$1"
  local deadline=$((SECONDS + 120))
  until got=$(records "$1") && [[ $got == "$want $want" ]]; do
    ((SECONDS < deadline)) || break
    sleep 0.2
  done
  [[ $got == "$want $want" ]] || {
    ls -li --full-time "$work/$1" >&2
    cat "$work/$1-spool/state.json" >&2
    fail "$1: expected $want records with $want distinct ids from ${written[$1]} lines (${gone[$1]:-0} destroyed), found (records, ids) $got"
  }
  seen=$(cursor "$1" discontinuities)
  ((seen == $2)) || fail "$1: $seen discontinuities where $2 files lost lines"
}

# A rotation of a real log takes longer than one tick of the file system's
# clock, which orders rotated files by their change.
tick() { sleep 0.05; }

# logrotate's numbered scheme keeping 5 generations: older copies shift up,
# the log becomes .1 and a new file takes its place; compressed at once, or
# (delay) the previous .1 compressed as .2.gz.
rotate_numbered() {  # name [delay]
  local log=$work/$1/app.log n
  rm -f "$log.5.gz"
  for n in 4 3 2 1; do [[ ! -e $log.$n.gz ]] || mv "$log.$n.gz" "$log.$((n + 1)).gz"; done
  if [[ ${2:-} == delay && -e $log.1 ]]; then
    mv "$log.1" "$log.2"
    gzip "$log.2"
  fi
  mv "$log" "$log.1"
  : >"$log"
  [[ ${2:-} == delay ]] || gzip "$log.1"
  tick
}
# Numbered names kept forever, uncompressed: every rotated file moves up a
# number.
rotate_kept() {  # name
  local log=$work/$1/app.log n=1
  while [[ -e $log.$n ]]; do n=$((n + 1)); done
  for ((n--; n >= 1; n--)); do mv "$log.$n" "$log.$((n + 1))"; done
  mv "$log" "$log.1"
  : >"$log"
  tick
}
# Compresses a rotated file: gzip in place, or zstd or pzstd reading it on
# standard input as logrotate's compresscmd does (the frame then records no
# content size; pzstd puts a skippable frame first), the file removed.
compress_rotated() {  # file gzip | zstd | pzstd
  if [[ $2 == gzip ]]; then
    gzip -f "$1"
  else
    "$2" -q -c <"$1" >"$1.zst" && rm "$1"
  fi
}
# Time-stamped names; with `delay` the previous rotated file is compressed,
# with `now` the one just rotated (by gzip unless another tool is named).
rotate_dated() {  # name [delay | now [tool]]
  local dir=$work/$1 previous rotated
  previous=$(find "$dir" -name 'app-*.log' | sort | tail -n 1)
  rotated=$dir/app-$(date -u +%Y-%m-%dT%H-%M-%S.%N).log
  mv "$dir/app.log" "$rotated"
  : >"$dir/app.log"
  [[ ${2:-} != delay || -z $previous ]] || gzip "$previous"
  [[ ${2:-} != now ]] || compress_rotated "$rotated" "${3:-gzip}"
  tick
}
# Copy then truncate, the older copy moved to .2, or the copy compressed at
# once.
copytruncate() {  # name [gzip | zstd]
  local log=$work/$1/app.log
  [[ ! -e $log.1 ]] || mv "$log.1" "$log.2"
  cp "$log" "$log.1"
  truncate -s 0 "$log"
  [[ -z ${2:-} ]] || compress_rotated "$log.1" "$2"
  tick
}

# Generations compressed before the agent started.
mkdir -p "$work/numbered"
for n in 1 2 3; do echo old | gzip >"$work/numbered/app.log.$n.gz"; done
for name in numbered delayed dated copy zcopy copyread recreate killed large grow follow restart burst \
  zburst; do run "$name"; done
run reopen 2s
run idle 1s
run copy2 2s

# Numbered names compressed at once. Held through one rotation, the held
# file is drained; through two, the generation between them was compressed
# away unread under a name that already existed.
write numbered 10
settle numbered
hold numbered
write numbered 10
rotate_numbered numbered
write numbered 10
release numbered
check numbered 0
hold numbered
write numbered 10
rotate_numbered numbered
write numbered 10 app.log lost
rotate_numbered numbered
write numbered 10
release numbered
check numbered 1

# Numbered names compressed a rotation later: through two rotations the
# middle generation waits as .1; through three it was compressed unread.
write delayed 10
settle delayed
for rotations in 1 2 3; do
  hold delayed
  write delayed 10
  for ((r = 1; r <= rotations; r++)); do
    rotate_numbered delayed delay
    write delayed 10 app.log $([[ $rotations == 3 && $r == 1 ]] && echo lost)
  done
  release delayed
  check delayed $((rotations == 3 ? 1 : 0))
done

# Time-stamped names: three rotations while held, all files still there;
# then compressed a rotation later, with one generation compressed unread.
write dated 10
settle dated
hold dated
for r in 1 2 3; do
  write dated 10
  rotate_dated dated
done
write dated 10
release dated
check dated 0
hold dated
write dated 10
rotate_dated dated delay
write dated 10 app.log lost
rotate_dated dated delay
write dated 10
rotate_dated dated delay
write dated 10
release dated
check dated 1

# Rename, new file, and the application reopening its log later: the agent
# reads the renamed file to its end while the application still writes
# there, then the application reopens. Held right after that read, so the
# late lines come while the agent has just seen the rename.
write reopen 10
settle reopen
hold reopen
mv "$work/reopen/app.log" "$work/reopen/app.log.1"
: >"$work/reopen/app.log"
write reopen 5 app.log.1
renamed_at=$SECONDS
before=$(cursor reopen sequence)
release reopen
wait_for 60 "reopen to read the renamed file" eval '(($(cursor reopen sequence) > before))'
hold reopen
[[ $(cursor reopen inode) == $(stat -c %i "$work/reopen/app.log.1") ]] ||
  fail "reopen: the agent left the renamed file $((SECONDS - renamed_at)) s after its last line"
write reopen 5 app.log.1
write reopen 10
release reopen
check reopen 0

# An idle log renamed and compressed at once while the application holds
# it open, and lines written through that descriptor right after the agent
# opened the new log: the renamed file, deleted but still open, last
# changed before the grace period, is read on for the grace period from
# when the agent saw the rotation.
write idle 100
settle idle
sleep 3
exec 8>>"$work/idle/app.log"
rotate_dated idle now
# The agent holds the new log open once a cycle has seen the rotation:
# until then its descriptors name the rotated file (deleted). That cycle
# ends within milliseconds, the next comes a flush interval later and the
# grace period lasts two: lines written 0.3 s after the new log shows come
# after that cycle and well inside the grace period.
deadline=$((SECONDS + 60))
until [[ -n $(find "/proc/${agent_pids[idle]}/fd" -lname "$work/idle/app.log" -print -quit \
                2>/dev/null) ]]; do
  ((SECONDS < deadline)) || fail "idle: the agent does not open the new log"
  sleep 0.01
done
sleep 0.3
for k in 1 2 3 4 5; do printf '{"request_id":"idle-late-%d"}\n' "$k"; done >&8
exec 8>&-
written[idle]=$((${written[idle]} + 5))
write idle 10
check idle 0

# Copy then truncate. The copy kept: the lines written after the agent's
# last read come from the copy, also through two rotations and a refill
# past the old offset; the copy compressed at once: those lines are gone.
write copy 10
settle copy
hold copy
write copy 10
copytruncate copy
write copy 10
release copy
check copy 0
hold copy
write copy 10
copytruncate copy
write copy 30
copytruncate copy
write copy 10
release copy
check copy 0
hold copy
write copy 10 app.log lost
copytruncate copy gzip
write copy 10
release copy
check copy 1
# Compressed at once while the agent is caught up: the copy holds only what
# was read.
for round in 1 2 3; do
  settle copy
  copytruncate copy gzip
  write copy 10
done
check copy 1
# The same with zstd reading the copy on standard input, so that its frame
# records no content size: still a copy of what was read, nothing lost.
write zcopy 10
for round in 1 2 3; do
  settle zcopy
  hold zcopy
  copytruncate zcopy zstd
  write zcopy 10
  release zcopy
done
check zcopy 0

# A second copy then truncate while the agent still reads the first copy
# (it stays there for the grace period): the lines between the two are in
# the newer copy.
write copy2 10
settle copy2
write copy2 10
copytruncate copy2
write copy2 10
wait_for 60 "copy2 to read the copy" eval '[[ $(cursor copy2 inode) == $(stat -c %i "$work/copy2/app.log.1") ]]'
hold copy2
[[ $(cursor copy2 inode) == $(stat -c %i "$work/copy2/app.log.1") ]] ||
  fail "copy2: the agent left the copy before it could be held"
copytruncate copy2
write copy2 10
release copy2
check copy2 0

# Copy then truncate with lines read between the copy and the truncation:
# the copy is shorter than what the agent read and begins as the log did,
# so it holds nothing unread; the truncation lost nothing.
write copyread 420
settle copyread
cp "$work/copyread/app.log" "$work/copyread/app.log.1"
write copyread 4
settle copyread
truncate -s 0 "$work/copyread/app.log"
write copyread 84
check copyread 0

# Delete and recreate across a kill: lines written before the delete are
# gone; the new file is read from its start, also when it took the old
# file's inode number (ext4 hands it out again at once; arranged here by
# creating files until one gets it).
write recreate 10
settle recreate
kill9 recreate
write recreate 10 app.log lost
# New files are kept until one gets the number: the file system hands out
# the lowest free one, which another process may hold for a while.
reused=$(python3 - "$work/recreate" "$(stat -c %i "$work/recreate/app.log")" <<'PY'
import os, sys, time
directory, inode = sys.argv[1], int(sys.argv[2])
os.unlink(os.path.join(directory, "app.log"))
made, found, deadline = [], None, time.monotonic() + 20
while found is None and len(made) < 100000 and time.monotonic() < deadline:
    path = os.path.join(directory, "new.%d" % len(made))
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o600))
    made.append(path)
    if os.stat(path).st_ino == inode:
        found = path
        os.rename(path, os.path.join(directory, "app.log"))
for path in made:
    if path != found:
        os.unlink(path)
print(len(made) if found else "")
PY
)
if [[ -z $reused ]]; then
  echo "agent_rotation: inode reuse skipped: no new file got the old inode number within 20 s"
  : >"$work/recreate/app.log"
fi
write recreate 30
run recreate
check recreate 1
kill9 recreate
write recreate 10 app.log lost
: >"$work/recreate/app.log.new"  # exists beside the old file: another inode
[[ $(stat -c %i "$work/recreate/app.log.new") != $(stat -c %i "$work/recreate/app.log") ]] ||
  fail "recreate: the new file has the old inode"
mv "$work/recreate/app.log.new" "$work/recreate/app.log"
write recreate 30
run recreate
check recreate 2

# A kill, then the log written once more and rotated twice: the cursor's
# file compressed and deleted, the next one still beside the log.
write killed 10
settle killed
kill9 killed
write killed 10 app.log lost
rotate_dated killed
gzip "$work"/killed/app-*.log
write killed 10
rotate_dated killed
write killed 10
run killed
check killed 1

# Rotated files last written in one clock tick: the older one, read
# already, is not read again after the next rotation; after a restart whose
# cursor file is gone, the newer one is read.
# Every file of this scheme carries that tick from the start, as the agent
# first sees it.
tick_at=$(($(date +%s) - 60))
mkdir -p "$work/tick"
: >"$work/tick/app.log"
touch -d "@$tick_at" "$work/tick/app.log"
run tick
# Written and set back to that tick while the agent is held, so that it
# never sees another time.
tick_write() {
  [[ -z ${agent_pids[tick]:-} ]] || hold tick
  write tick 10
  touch -d "@$tick_at" "$work/tick/app.log"
  [[ -z ${agent_pids[tick]:-} ]] || release tick
}
tick_rotate() {  # the log to .1 (.1 to .2 first)
  [[ ! -e $work/tick/app.log.1 ]] || mv "$work/tick/app.log.1" "$work/tick/app.log.2"
  mv "$work/tick/app.log" "$work/tick/app.log.1"
  : >"$work/tick/app.log.new"
  touch -d "@$tick_at" "$work/tick/app.log.new"
  mv "$work/tick/app.log.new" "$work/tick/app.log"
}
tick_write
settle tick
tick_rotate
tick_write
settle tick
tick_rotate
tick_write
check tick 0
tick_write
settle tick
kill9 tick
rm "$work/tick/app.log.2"
tick_rotate
gzip "$work/tick/app.log.1"
tick_write
mv "$work/tick/app.log.1.gz" "$work/tick/app.log.3.gz"
tick_rotate
tick_write
run tick
check tick 0

# A truncation in a directory of more entries than the rotation search
# lists: read from its start and counted, the stream goes on.
write large 10
settle large
python3 - "$work/large" <<'PY'
import os, sys
for i in range(5000):
    os.close(os.open(os.path.join(sys.argv[1], "other-%d" % i), os.O_CREAT | os.O_WRONLY, 0o600))
PY
truncate -s 0 "$work/large/app.log"
write large 10
check large 1
write large 10
check large 1

# A renamed file that a writer never reopens keeps growing while the new
# file at the path gets lines: after a bounded time the agent reads both.
write grow 10
settle grow
mv "$work/grow/app.log" "$work/grow/app.log.1"
: >"$work/grow/app.log"
( n=0
  while [[ ! -e $work/grow-stop ]]; do
    n=$((n + 1))
    printf '{"request_id":"grow-late-%d"}\n' "$n" >>"$work/grow/app.log.1"
    echo "$n" >"$work/grow-late"
    sleep 0.2
  done ) &
grower=$!
write grow 10
wait_for 90 "grow to read the file at the path while the renamed one grows" \
  eval '[[ $(cursor grow inode) == $(stat -c %i "$work/grow/app.log") ]]'
sleep 2
touch "$work/grow-stop"
wait "$grower"
written[grow]=$((${written[grow]} + $(cat "$work/grow-late")))
check grow 0

# The same writer under numbered names kept uncompressed: its file moves
# up a number at every rotation. Once the agent reads it on beside the
# newer files, twelve more rotations (more files read after it than the
# cursor keeps, eight) change nothing: its lines arrive once.
write follow 10
settle follow
exec 9>>"$work/follow/app.log"
( n=0
  while [[ ! -e $work/follow-stop ]]; do
    n=$((n + 1))
    printf '{"request_id":"follow-late-%d"}\n' "$n" >&9
    echo "$n" >"$work/follow-late"
    sleep 0.2
  done ) &
grower=$!
exec 9>&-
rotate_kept follow
write follow 10
wait_for 90 "follow to read the file at the path while the renamed one grows" \
  eval '[[ $(cursor follow inode) == $(stat -c %i "$work/follow/app.log") ]]'
for r in {1..12}; do
  rotate_kept follow
  write follow 3
  settle follow
done
touch "$work/follow-stop"
wait "$grower"
written[follow]=$((${written[follow]} + $(cat "$work/follow-late")))
check follow 0

# Read to the end, killed, then compressed a rotation later twice: the file
# read ends as app.log.2.gz, which holds nothing unread.
write restart 10
settle restart
kill9 restart
rotate_numbered restart delay
write restart 10
rotate_numbered restart delay
write restart 10
run restart
check restart 0

# Dated names compressed at once, ten rotations while held: the held file
# is drained, each of the other nine is counted once.
write burst 10
settle burst
hold burst
write burst 10
rotate_dated burst now
for r in 1 2 3 4 5 6 7 8 9; do
  write burst 10 app.log lost
  rotate_dated burst now
done
write burst 10
release burst
check burst 9
# The same compressed by pzstd: a skippable frame comes first, and no
# frame records its content size.
if command -v pzstd >/dev/null; then
  write zburst 10
  settle zburst
  hold zburst
  write zburst 10
  rotate_dated zburst now pzstd
  for r in 1 2 3 4 5 6 7 8 9; do
    write zburst 10 app.log lost
    rotate_dated zburst now pzstd
  done
  write zburst 10
  release zburst
  check zburst 9
else
  echo "agent_rotation: pzstd skipped: no pzstd installed"
fi

# `skelmir agent -once` every half second with a flush interval of 1 s: the
# grace period (two flush intervals) is longer than the time between runs,
# so every run finds the renamed file within it. The runs still leave it
# once it has been quiet for the grace period, and read the new log.
run_once once 1s
write once 10
settle once
mv "$work/once/app.log" "$work/once/app.log.1"
: >"$work/once/app.log"
write once 5 app.log.1  # the application's last lines before it reopens
write once 10
check once 0
touch "$work/once-stop"
wait "${agent_pids[once]}"
unset "agent_pids[once]"

stop_agents
echo "agent_rotation: ok ($(for name in numbered delayed dated reopen idle copy zcopy copy2 copyread recreate killed tick \
    large grow follow restart burst zburst once; do
  [[ -n ${written[$name]:-} ]] || continue
  printf '%s %d of %d, ' "$name" $((${written[$name]} - ${gone[$name]:-0})) "${written[$name]}"
done)inode reuse $([[ -n $reused ]] && echo "after $reused tries" || echo skipped))"
