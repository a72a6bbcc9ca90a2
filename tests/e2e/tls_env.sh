# Sourced by the end-to-end scripts: a fresh server with an operator, an
# organization structure and an enrollment token for source "web-01", behind
# a local TLS front (caddy with its internal certificate authority), and an
# agent configuration that tails "$work/app.log".
#
# Needs before sourcing: skelmir (absolute path), flush (agent flush
# interval). The front logs each request as a JSON line to
# "$work/access.log". Defines: work, origin, dev, actor, org, admin, agent,
# start_caddy, stop_caddy, fail, json_member, wait_port, wait_for; exports
# SSL_CERT_FILE. Everything is removed on exit.
#
# Every wait here ends on its condition; the bounds are wide (minutes) so
# that a machine loaded by a parallel test run and a build beside it, with
# the sanitizers' cost on every process, is slow but not wrong.

work=$(mktemp -d /tmp/skelmir-e2e-XXXXXX)
chmod 0700 "$work"
server_pid=""
caddy_pid=""
stop_caddy() {
  if [[ -n "$caddy_pid" ]]; then
    kill "$caddy_pid" 2>/dev/null || true
    wait "$caddy_pid" 2>/dev/null || true
    caddy_pid=""
  fi
}
cleanup() {
  stop_caddy
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$(basename "$0"): $*" >&2
  echo "-- server log" >&2
  tail -n 30 "$work/server.log" >&2 || true
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# Runs the command until it succeeds, every 0.1 s for up to `seconds`;
# fails the script with "timed out waiting for <description>" after that.
wait_for() {  # seconds description command...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.1
  done
}
listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Whether something listens on the loopback port within two minutes.
wait_port() {  # port
  local deadline=$((SECONDS + 120))
  until listens "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
json_member() {
  python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$2" "$1"
}

backend_port=$(free_port)
front_port=$(free_port)
origin="https://localhost:$front_port"
dev=()
if [[ $(id -u) -ne 0 ]]; then dev=(-development-allow-nonroot-config); fi
umask 077

mkdir -p "$work/data"
cat >"$work/server.json" <<JSON
{"schema":1,"listen":"127.0.0.1:$backend_port","public_url":"$origin","data_dir":"$work/data",
 "max_body_bytes":8388608,"session_lifetime":"12h",
 "query":{"max_duration":"5s","max_rows":10000,"max_scanned_bytes":100000000,"max_memory_bytes":100000000},
 "retention":{"raw_logs_days":7,"raw_traces_days":7,"raw_metrics_days":7,"cold_raw_days":30,
  "delete_cold_raw":false,"metric_rollups_days":30,"evidence_days":30}}
JSON
admin() { "$skelmir" admin "$@" -config="$work/server.json" "${dev[@]}"; }

operator=$(admin bootstrap -username=admin -email=admin@localhost -display-name=Admin \
  -generate-password-file="$work/admin.password")
actor=-actor-user-id=$(json_member user_id "$operator")
org=-organization-id=$(json_member personal_organization_id "$operator")
project=-project-id=$(json_member project_id "$(admin project create "$actor" "$org" -slug=web -name=Web)")
environment=-environment-id=$(json_member environment_id \
  "$(admin environment create "$actor" "$org" "$project" -slug=prod -name=Production)")
service=-service-id=$(json_member service_id \
  "$(admin service create "$actor" "$org" "$project" "$environment" -slug=api -name=API)")
admin enrollment create "$actor" "$org" "$project" "$environment" "$service" -source-id=web-01 \
  -output-file="$work/enrollment.json" >/dev/null

"$skelmir" server -config="$work/server.json" "${dev[@]}" >"$work/server.log" 2>&1 &
server_pid=$!
wait_port "$backend_port" || fail "the server does not listen"

start_caddy() {
  cat >"$work/Caddyfile" <<CADDY
{
	admin off
	auto_https disable_redirects
	skip_install_trust
	storage file_system $work/caddy
}
https://localhost:$front_port {
	bind 127.0.0.1
	tls internal
	reverse_proxy 127.0.0.1:$backend_port
	log {
		output file $work/access.log
		format json
	}
}
CADDY
  XDG_DATA_HOME="$work/xdg" XDG_CONFIG_HOME="$work/xdg" \
    caddy run --config "$work/Caddyfile" --adapter caddyfile >>"$work/caddy.log" 2>&1 &
  caddy_pid=$!
  wait_port "$front_port" || fail "the TLS front does not listen: $(tail -n 5 "$work/caddy.log")"
  # The front may listen a moment before its internal certificate is ready:
  # the agent's first request would then fail its handshake.
  wait_for 120 "the TLS front to answer over TLS" answers_over_tls
}
answers_over_tls() {
  local root="$work/caddy/pki/authorities/local/root.crt"
  [[ -s $root ]] && curl -sf --noproxy "*" -o /dev/null --cacert "$root" "$origin/healthz"
}
start_caddy
export SSL_CERT_FILE="$work/caddy/pki/authorities/local/root.crt"
[[ -s $SSL_CERT_FILE ]] || fail "the TLS front has no root certificate"

touch "$work/app.log"
cat >"$work/agent.json" <<JSON
{"schema":1,"server_url":"$origin","credential_file":"$work/agent.credential",
 "spool_dir":"$work/spool","state_file":"$work/spool/state.json",
 "max_spool_bytes":268435456,"max_spool_age":"24h","batch_records":${batch_records:-5000},"flush_interval":"$flush",
 "sources":[{"kind":"requestlog_jsonl","path":"$work/app.log","stream_id":"app"}]}
JSON
agent() { "$skelmir" agent "$@" -config="$work/agent.json" "${dev[@]}"; }
