#!/usr/bin/env bash
# Starts the real servers for integration tests, all on 127.0.0.1 and all inside <dir>:
#   nginx       HTTP, HTTPS (test CA) and a throttled HTTP server (4 MiB/s per connection)
#               over <dir>/docroot
#   microsocks  SOCKS5, no authentication
#   tinyproxy   HTTP proxy, CONNECT allowed to any port
# and writes <dir>/servers.env (ports, CA file, docroot) for the tests.
# Idempotent: whatever a previous run left is stopped first. real_servers_stop.sh undoes it.
#   real_servers_setup.sh <dir>
set -euo pipefail

dir=${1:?usage: real_servers_setup.sh <dir>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
bash "$here/real_servers_stop.sh" "$dir"
mkdir -p "$dir/docroot" "$dir/logs" "$dir/tmp" "$dir/tls"

fail() {
  echo "real_servers_setup: $*" >&2
  for log in "$dir"/logs/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  bash "$here/real_servers_stop.sh" "$dir"
  exit 1
}

for program in nginx microsocks tinyproxy openssl python3; do
  command -v "$program" >/dev/null || fail "$program is not installed (see scripts/install-deps)"
done

# --- test CA and server certificate (kept across runs while they verify) -----------------
tls=$dir/tls
make_certificates() {
  rm -f "$tls"/*
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 3650 -subj "/CN=Quillmar Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=localhost" 2>/dev/null
  cat >"$tls/server.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
EOF
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -out "$tls/server.pem" -days 825 -extfile "$tls/server.ext" 2>/dev/null
  chmod 600 "$tls/ca.key" "$tls/server.key"
}
if ! { [ -f "$tls/server.key" ] &&
       openssl verify -CAfile "$tls/ca.pem" "$tls/server.pem" >/dev/null 2>&1 &&
       openssl x509 -in "$tls/server.pem" -noout -checkend 86400 >/dev/null 2>&1; }; then
  make_certificates || fail "cannot make the test certificates"
fi

# --- ports --------------------------------------------------------------------------------
pick_ports() {
  python3 - <<'EOF'
import socket
held = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

wait_for_port() {
  local port=$1
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

start_servers() {
  read -r http_port https_port throttled_port socks_port proxy_port < <(pick_ports)

  local user_line=""
  if [ "$(id -u)" -eq 0 ]; then
    # Workers would otherwise run as nobody and might not reach the build tree.
    user_line="user root root;"
  fi
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 2;
daemon on;
pid $dir/nginx.pid;
error_log $dir/logs/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log $dir/logs/nginx-access.log;
  client_body_temp_path $dir/tmp/client_body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types {
    text/html html;
    text/plain txt;
    application/json json;
    application/vnd.apple.mpegurl m3u8;
    video/mp2t ts;
    video/mp4 mp4;
    application/zip zip;
  }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  server {
    listen 127.0.0.1:$http_port;
    root $dir/docroot;
  }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $tls/server.pem;
    ssl_certificate_key $tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $dir/docroot;
  }
  server {
    listen 127.0.0.1:$throttled_port;
    # sendfile hands small answers to the kernel in one piece, past the rate limit.
    sendfile off;
    limit_rate 4m;
    root $dir/docroot;
  }
}
EOF
  nginx -p "$dir" -e "$dir/logs/nginx-error.log" -c "$dir/nginx.conf" -t -q \
    </dev/null >>"$dir/logs/nginx-start.log" 2>&1 || return 1
  nginx -p "$dir" -e "$dir/logs/nginx-error.log" -c "$dir/nginx.conf" \
    </dev/null >>"$dir/logs/nginx-start.log" 2>&1 || return 1

  cat >"$dir/tinyproxy.conf" <<EOF
Port $proxy_port
Listen 127.0.0.1
Timeout 600
LogFile "$dir/logs/tinyproxy.log"
LogLevel Notice
MaxClients 200
Allow 127.0.0.1
DisableViaHeader Yes
EOF
  if [ "$(id -u)" -eq 0 ]; then
    printf 'User root\nGroup root\n' >>"$dir/tinyproxy.conf"
  fi
  # No ConnectPort line: CONNECT is allowed to every port.
  # Standard streams go to files so that ctest, which reads the setup's output, is not held.
  setsid tinyproxy -d -c "$dir/tinyproxy.conf" </dev/null >>"$dir/logs/tinyproxy-out.log" 2>&1 &
  echo $! >"$dir/tinyproxy.pid"
  setsid microsocks -i 127.0.0.1 -p "$socks_port" </dev/null >>"$dir/logs/microsocks.log" 2>&1 &
  echo $! >"$dir/microsocks.pid"

  for port in "$http_port" "$https_port" "$throttled_port" "$socks_port" "$proxy_port"; do
    wait_for_port "$port" || return 1
  done
}

started=0
for attempt in 1 2 3; do
  # A port picked above may be taken by someone else before a server binds it: try again.
  if start_servers; then
    started=1
    break
  fi
  bash "$here/real_servers_stop.sh" "$dir"
done
[ "$started" -eq 1 ] || fail "servers did not start"

cat >"$dir/servers.env.new" <<EOF
HOST=127.0.0.1
HTTP_PORT=$http_port
HTTPS_PORT=$https_port
THROTTLED_PORT=$throttled_port
SOCKS5_PORT=$socks_port
HTTP_PROXY_PORT=$proxy_port
CA_FILE=$tls/ca.pem
DOCROOT=$dir/docroot
ROOT=$dir
EOF
mv "$dir/servers.env.new" "$dir/servers.env"
echo "real servers up: http $http_port, https $https_port, throttled $throttled_port," \
  "socks5 $socks_port, http proxy $proxy_port"
