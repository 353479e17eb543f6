# Sourced by the demo scripts: starts the demo web host in the background and waits for it.
#
#   start_demo_host BUILD SITE CERTS WORK [LOG]
#
# Serves SITE over HTTPS with CERTS' server key, writing the port to WORK/port (and the host's
# output to LOG when given). Sets `host_pid` and `port`, and stops the host when the script
# exits.
start_demo_host() {
  local build=$1 site=$2 certs=$3 work=$4 log=${5:-/dev/stdout}
  rm -f "$work/port"
  "$build/tools/demo_host" serve "$site" "$certs/server.pem" "$certs/server.key" "$work/port" >"$log" 2>&1 &
  host_pid=$!
  trap 'kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 600); do
    [ -s "$work/port" ] && break
    kill -0 "$host_pid" 2>/dev/null || { echo "the demo host did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$work/port" ] || { echo "the demo host did not give its port" >&2; exit 1; }
  port=$(cat "$work/port")
}
