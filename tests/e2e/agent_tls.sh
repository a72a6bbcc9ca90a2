#!/usr/bin/env bash
# End to end through TLS: a real server behind a local TLS front (caddy with
# its internal certificate authority), an agent enrolled through the front
# and tailing a request log. Appended lines are found by `skelmir query`
# after `agent -once`; with the front down the agent keeps its spool, and
# once the front is back everything arrives exactly once.
#
# Usage: tests/e2e/agent_tls.sh <path to the skelmir executable>
# Needs: caddy, curl, python3 (scripts/setup installs them).
set -euo pipefail

skelmir=${1:?usage: agent_tls.sh <path to skelmir>}
skelmir=$(cd "$(dirname "$skelmir")" && pwd)/$(basename "$skelmir")
flush=1s
source "$(dirname "$0")/tls_env.sh"

enrolled=$(agent enroll -enrollment-file="$work/enrollment.json") || fail "agent enroll failed"
[[ $(json_member source_id "$enrolled") == web-01 ]] || fail "enroll printed $enrolled"
[[ $(stat -c %a "$work/agent.credential") == 600 ]] || fail "the credential is not private"

append() {  # first last
  for i in $(seq "$1" "$2"); do
    printf '{"timestamp":"%s","request_id":"r%d","method":"GET","path":"/items/%d","status":200,"duration_ms":%d}\n' \
      "$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)" "$i" "$i" "$i" >>"$work/app.log"
  done
}
rows() {
  "$skelmir" query -config="$work/server.json" "${dev[@]}" "$actor" "$org" <<<'logs | window 1h | limit 5000' |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["rows"]))'
}
# Delivered batches become queryable a moment after their acknowledgement.
expect_rows() {  # want
  local deadline=$((SECONDS + 120)) got
  until got=$(rows) && [[ $got == "$1" ]]; do
    ((SECONDS < deadline)) || fail "expected $1 rows, found $got"
    sleep 0.2
  done
}

# The protocol of the last batch delivery the front logged.
ingest_proto() {
  python3 - "$work/access.log" <<'PY'
import json, sys
proto = ""
for line in open(sys.argv[1]):
    request = json.loads(line).get("request", {})
    if request.get("uri") == "/api/v2/ingest/native":
        proto = request.get("proto", "")
print(proto)
PY
}
# The front writes its access log a moment after it answers.
expect_proto() {  # protocol
  local deadline=$((SECONDS + 60)) got
  until got=$(ingest_proto) && [[ $got == "$1" ]]; do
    ((SECONDS < deadline)) || fail "batches were delivered over '$got', not $1"
    sleep 0.1
  done
}

append 1 25
agent -once 2>"$work/agent.err" || fail "agent -once failed: $(cat "$work/agent.err")"
expect_rows 25
expect_proto HTTP/2.0  # "auto" speaks HTTP/2 where the server offers it

stop_caddy
append 26 60
if agent -once 2>"$work/agent.err"; then fail "agent -once succeeded with the front down"; fi
pending=$(find "$work/spool" -name '*.zst' | wc -l)
((pending > 0)) || fail "nothing was kept in the spool during the outage"
append 61 70
agent -once 2>>"$work/agent.err" || true

start_caddy
agent -once 2>"$work/agent.err" || fail "agent -once after the outage failed: $(cat "$work/agent.err")"
expect_rows 70
# Nothing is sent twice: another cycle with nothing new changes nothing.
agent -once 2>"$work/agent.err" || fail "an idle agent -once failed"
sleep 0.5
[[ $(rows) == 70 ]] || fail "rows changed after an idle cycle"
[[ $(find "$work/spool" -name '*.zst' | wc -l) == 0 ]] || fail "the spool was not emptied"

# With http_protocol "http1" the agent stays on HTTP/1.1.
python3 - "$work/agent.json" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
config["http_protocol"] = "http1"
json.dump(config, open(sys.argv[1], "w"))
PY
append 71 72
agent -once 2>"$work/agent.err" || fail "agent -once over HTTP/1.1 failed: $(cat "$work/agent.err")"
expect_rows 72
expect_proto HTTP/1.1
echo "agent_tls: ok (72 records through TLS over HTTP/2 and HTTP/1.1; spool files during the outage: $pending)"
