# Shared by bench/rpc_load.sh and bench/rpc_cpu.sh (sourced, not run): a free
# loopback port, waiting for an HTTP server, nginx serving the small static
# JSON-RPC reply the node is measured beside, and the node's configuration.
# The caller defines
# `tmp` (a scratch directory) and `pids` (processes its cleanup stops).

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_http() {  # url seconds
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Starts nginx with one worker per core on 127.0.0.1:<port>, its files under
# $tmp/nginx; <extra> is added to the main context (e.g. a descriptor limit).
# Sets nginx_master to the master's pid and adds it to pids.
start_nginx() {  # port [extra]
  mkdir -p "$tmp/nginx"
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
${2:-}
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 16384; }
http {
  access_log $tmp/nginx/access.log;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$1;
    location / {
      default_type application/json;
      return 200 '{"jsonrpc":"2.0","result":{"height":123456},"id":1}';
    }
  }
}
CONF
  nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
  nginx_master=$!
  pids+=("$nginx_master")
}

# Writes $tmp/node/config.yaml: the node's RPC on 127.0.0.1:<port>, no peers,
# no mining, CORS on (WebSocket clients admitted), its data under
# $tmp/node/data; <extra> (YAML lines) is appended.
write_node_config() {  # port [extra]
  mkdir -p "$tmp/node"
  cat >"$tmp/node/config.yaml" <<CONF
network: "benchmark"
rpc_host: "127.0.0.1"
rpc_port: $1
p2p_enabled: false
auto_mine: false
enable_cors: true
data_dir: "$tmp/node/data"
${2:-}
CONF
}
