#!/usr/bin/env bash
# Serves ROOT on loopback with nginx, configured as mirrors serve their
# repositories (static files, sendfile, connections kept), and writes
# {"port": N} once it answers. Stops nginx when its standard input closes.
#
#   nginx_mirror.sh ROOT
set -euo pipefail
root=$(realpath "$1")
work=$(mktemp -d /tmp/cvmfs-nginx-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat >"$work/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 60s;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
EOF

nginx -p "$work" -c "$work/nginx.conf" </dev/null >&2 &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; wait $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT

for _ in $(seq 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then break; fi
  sleep 0.05
done
echo "{\"port\": $port}"
cat >/dev/null
