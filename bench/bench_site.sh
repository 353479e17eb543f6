# Shared by the whole-process benchmarks (sourced, not run): nginx serving a generated site
# as a real web host would, and the statistics of the rounds.
#
# start_nginx <work folder> <site folder> <certificates folder> <host name> starts nginx on a
# free loopback port with the demo certificate: 4 worker processes of 1024 connections,
# sendfile with tcp_nopush and tcp_nodelay, keep-alive of 65 s and 10,000 requests per
# connection, an open-file cache, a shared TLS session cache, no access log. It sets `port`
# and `host_pid` and returns once the site's "/client/manifest.xml" answers; stop_nginx
# ends it. MIRVAL_BENCH_NGINX names another nginx than /usr/sbin/nginx.
start_nginx() {
  local work=$1 site=$2 certs=$3 host=$4
  local conf=$work/nginx
  rm -rf "$conf"
  mkdir -p "$conf/tmp"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$conf/nginx.conf" <<EOF
daemon off;
worker_processes 4;
pid $conf/nginx.pid;
error_log $conf/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $conf/tmp/body;
  proxy_temp_path $conf/tmp/proxy;
  fastcgi_temp_path $conf/tmp/fastcgi;
  uwsgi_temp_path $conf/tmp/uwsgi;
  scgi_temp_path $conf/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 65s;
  keepalive_requests 10000;
  open_file_cache max=4096 inactive=60s;
  ssl_session_cache shared:bench:10m;
  server {
    listen 127.0.0.1:$port ssl;
    server_name $host;
    ssl_certificate $certs/server.pem;
    ssl_certificate_key $certs/server.key;
    root $site;
  }
}
EOF
  "${MIRVAL_BENCH_NGINX:-/usr/sbin/nginx}" -p "$conf/" -c "$conf/nginx.conf" -e "$conf/error.log" &
  host_pid=$!
  trap 'kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 200); do
    curl --silent --fail --output /dev/null --connect-to "$host:443:127.0.0.1:$port" --cacert "$certs/test-ca.pem" \
      "https://$host/client/manifest.xml" && return 0
    kill -0 "$host_pid" 2>/dev/null || { echo "nginx did not start; see $conf/error.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "nginx did not answer; see $conf/error.log" >&2
  exit 1
}

stop_nginx() {
  kill "$host_pid"
  wait "$host_pid" 2>/dev/null || true
  trap - EXIT
}

seconds() { # runs "$@" quietly, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

stats() { # min and median of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f", v[1], m }'
}
