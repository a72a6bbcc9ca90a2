#!/usr/bin/env bash
# Browser tests of the web interface. Starts the built server on loopback
# behind a local TLS front (caddy with its internal CA) at a public origin
# that chromium resolves to loopback, so that secure-context features
# (__Host- cookies, the service worker) behave as in production, then runs
# every *_test.mjs here with Debian's chromium driven by playwright-core.
#
# Usage: tests/browser/run.sh <path to the skelmir executable>
# Needs: chromium and caddy (Debian), `npm ci` run in this directory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skelmir=${1:?usage: run.sh <path to skelmir>}
skelmir=$(cd "$(dirname "$skelmir")" && pwd)/$(basename "$skelmir")

work=$(mktemp -d /tmp/skelmir-browser-XXXXXX)
server_pid=""
caddy_pid=""
cleanup() {
  [[ -n "$caddy_pid" ]] && kill "$caddy_pid" 2>/dev/null && wait "$caddy_pid" 2>/dev/null || true
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# Waits up to two minutes (a sanitized server on a loaded machine starts
# slowly) for something to listen on the loopback port.
wait_port() {
  local deadline=$((SECONDS + 120))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    if ((SECONDS >= deadline)); then
      echo "run.sh: nothing listens on port $1" >&2
      return 1
    fi
    sleep 0.1
  done
}

backend_port=$(free_port)
front_port=$(free_port)
host=skelmir.test
origin="https://$host:$front_port"

mkdir -p "$work/data"
chmod 0700 "$work/data"
cat >"$work/server.json" <<JSON
{"schema":1,"listen":"127.0.0.1:$backend_port","public_url":"$origin","data_dir":"$work/data",
 "max_body_bytes":1048576,"session_lifetime":"12h",
 "query":{"max_duration":"5s","max_rows":1000,"max_scanned_bytes":100000000,"max_memory_bytes":100000000},
 "retention":{"raw_logs_days":7,"raw_traces_days":7,"raw_metrics_days":7,"cold_raw_days":30,
  "delete_cold_raw":false,"metric_rollups_days":30,"evidence_days":30}}
JSON
chmod 0600 "$work/server.json"
dev_flag=()
if [[ $(id -u) -ne 0 ]]; then dev_flag=(-development-allow-nonroot-config); fi

# One account for the tests that sign in: the first operator, whose
# password reaches them through SKELMIR_USER and SKELMIR_PASSWORD.
test_user=browser
test_password="browser-test-$(openssl rand -hex 12)"
(umask 077 && printf '%s\n' "$test_password" >"$work/password")
"$skelmir" admin bootstrap -config "$work/server.json" "${dev_flag[@]}" -username "$test_user" \
  -email browser@example.com -display-name "Browser Tester" -password-file "$work/password" \
  >"$work/bootstrap.json"

# A source in the account's personal organization whose enrollment token the
# tests redeem, directly at the server, to send batches (SKELMIR_BACKEND,
# SKELMIR_ENROLLMENT_FILE).
json_member() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
admin() { "$skelmir" admin "$@" -config "$work/server.json" "${dev_flag[@]}"; }
actor=-actor-user-id=$(json_member user_id <"$work/bootstrap.json")
org=-organization-id=$(json_member personal_organization_id <"$work/bootstrap.json")
project=-project-id=$(admin project create "$actor" "$org" -slug=edge -name=Edge | json_member project_id)
environment=-environment-id=$(admin environment create "$actor" "$org" "$project" -slug=prod -name=Production |
  json_member environment_id)
service=-service-id=$(admin service create "$actor" "$org" "$project" "$environment" -slug=caddy -name=Caddy |
  json_member service_id)
admin enrollment create "$actor" "$org" "$project" "$environment" "$service" -source-id=edge-01 \
  -output-file="$work/enrollment" >/dev/null
# A second source for the live-update test (SKELMIR_LIVE_ENROLLMENT_FILE).
admin enrollment create "$actor" "$org" "$project" "$environment" "$service" -source-id=live-01 \
  -output-file="$work/enrollment-live" >/dev/null
# Another source, for the layout test's own telemetry (SKELMIR_LAYOUT_ENROLLMENT_FILE).
admin enrollment create "$actor" "$org" "$project" "$environment" "$service" -source-id=layout-01 \
  -output-file="$work/layout-enrollment" >/dev/null

"$skelmir" server -config "$work/server.json" "${dev_flag[@]}" >"$work/server.log" 2>&1 &
server_pid=$!
wait_port "$backend_port" || { cat "$work/server.log" >&2; exit 1; }

cat >"$work/Caddyfile" <<CADDY
{
	admin off
	auto_https disable_redirects
	skip_install_trust
	storage file_system $work/caddy
}
https://$host:$front_port {
	bind 127.0.0.1
	tls internal
	reverse_proxy 127.0.0.1:$backend_port
}
CADDY
XDG_DATA_HOME="$work/xdg" XDG_CONFIG_HOME="$work/xdg" \
  caddy run --config "$work/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
caddy_pid=$!
wait_port "$front_port" || { cat "$work/caddy.log" >&2; exit 1; }

# Chromium trusts the front's certificate by its public key (the hash of
# the served certificate's SubjectPublicKeyInfo), which keeps the service
# worker's secure-context checks in force. The front may listen a moment
# before its internal certificate is ready, so the first handshakes can fail.
certificate=""
deadline=$((SECONDS + 120))
while ((SECONDS < deadline)); do
  certificate=$(openssl s_client -connect "127.0.0.1:$front_port" -servername "$host" </dev/null 2>/dev/null |
    openssl x509 2>/dev/null) && [[ -n $certificate ]] && break
  sleep 0.1
done
[[ -n $certificate ]] || { echo "run.sh: the TLS front serves no certificate" >&2; cat "$work/caddy.log" >&2; exit 1; }
spki=$(openssl x509 -pubkey -noout <<<"$certificate" | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)

status=0
for test in "$here"/*_test.mjs; do
  echo "== $(basename "$test")"
  if ! SKELMIR_ORIGIN="$origin" SKELMIR_FRONT_SPKI="$spki" SKELMIR_USER="$test_user" \
    SKELMIR_PASSWORD="$test_password" SKELMIR_BACKEND="http://127.0.0.1:$backend_port" \
    SKELMIR_ENROLLMENT_FILE="$work/enrollment" SKELMIR_LIVE_ENROLLMENT_FILE="$work/enrollment-live" \
    SKELMIR_LAYOUT_ENROLLMENT_FILE="$work/layout-enrollment" node "$test"; then
    status=1
  fi
done
if ((status != 0)); then
  echo "-- server log" >&2
  tail -n 50 "$work/server.log" >&2
fi
exit "$status"
