# Sourced after tls_env.sh by the end-to-end scripts that run an agent of
# their own per case: agent <name> tails "$work/<name>/app.log" into stream
# <name>, with its spool and state file in "$work/<name>-spool".
#
# Defines: agent_pids (name → process id; the scripts start the agents),
# stop_agent, stop_agents (also on exit, before the environment's cleanup),
# cursor, pending, caught_up, records.

declare -A agent_pids=()
# Ends the agent, whether it runs or is held with SIGSTOP.
stop_agent() {  # name
  local pid=${agent_pids[$1]:-}
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  kill -CONT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "agent_pids[$1]"
}
stop_agents() {
  for name in "${!agent_pids[@]}"; do stop_agent "$name"; done
}
trap 'stop_agents; cleanup' EXIT

# A member of the agent's stored cursor for its stream; 0 while it has none.
cursor() {  # name member
  python3 - "$work/$1-spool/state.json" "$1" "$2" <<'PY'
import json, sys
try:
    print(json.load(open(sys.argv[1]))["streams"][sys.argv[2]].get(sys.argv[3], 0))
except (OSError, ValueError, KeyError):
    print(0)
PY
}
# The batches waiting in the agent's spool.
pending() { find "$work/$1-spool" -name '*.zst' 2>/dev/null | wc -l; }
# The agent's cursor is at the end of the file now at the path and its spool
# is empty.
caught_up() {  # name
  local log="$work/$1/app.log"
  [[ $(cursor "$1" inode) == $(stat -c %i "$log") && $(cursor "$1" offset) == $(stat -c %s "$log") &&
     $(pending "$1") == 0 ]]
}

# "<records> <distinct request ids>" of a stream.
records() {  # name
  "$skelmir" query -config="$work/server.json" "${dev[@]}" "$actor" "$org" \
    <<<"logs | where stream.id == \"$1\" | where correlation_id != \"\" | window 1h | limit 10000" |
    python3 -c '
import json, sys
answer = json.load(sys.stdin)
column = [c["field"] for c in answer["columns"]].index("correlation_id")
print(len(answer["rows"]), len({row[column] for row in answer["rows"]}))'
}
