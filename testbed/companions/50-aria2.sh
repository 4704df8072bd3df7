# Test-bed companion: the host's aria2 download daemon, its JSON-RPC
# interface on a free loopback port. The RPC secret is random and lies in a
# configuration file readable by its owner only (never on a command line,
# where any process could read it).
#
# Exports to testbed.env: ARIA2_URL, ARIA2_SECRET, ARIA2_DIR (its session
# and log directory).
# Adds to vantrel.toml: the [image] section (aria2 endpoint and secret, a
# staging directory inside the bed, a one-second poll).
# shellcheck shell=bash

companion_start() {
  local dir=$TESTBED_DIR/aria2
  mkdir -p "$dir"
  local secret port
  secret=$(openssl rand -hex 24)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  (
    umask 077
    cat > "$dir/aria2.conf" <<CONF
enable-rpc=true
rpc-listen-all=false
rpc-listen-port=$port
rpc-secret=$secret
rpc-allow-origin-all=false
daemon=false
continue=false
allow-overwrite=false
auto-file-renaming=false
max-concurrent-downloads=8
file-allocation=none
check-certificate=true
log=$dir/aria2.log
log-level=notice
CONF
  )
  chmod 0600 "$dir/aria2.conf"
  aria2c --conf-path="$dir/aria2.conf" >"$dir/aria2.out" 2>&1 &
  echo "$! aria2" >> "$TESTBED_DIR/pids"
  local pid=$! _i
  for _i in $(seq 500); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/jsonrpc" 2>/dev/null; then break; fi
    kill -0 "$pid" 2>/dev/null || { echo "aria2 companion: aria2c exited" >&2; cat "$dir/aria2.out" >&2; return 1; }
    sleep 0.02
  done
  mkdir -p "$TESTBED_DIR/image-staging"
  chmod 0755 "$TESTBED_DIR/image-staging"
  cat >> "$TESTBED_DIR/vantrel.toml" <<TOML

[image]
aria2_url = "http://127.0.0.1:$port/jsonrpc"
aria2_secret = "$secret"
staging_dir = "$TESTBED_DIR/image-staging"
poll_interval = 1
TOML
  cat >> "$TESTBED_DIR/testbed.env" <<ENV
ARIA2_URL='http://127.0.0.1:$port/jsonrpc'
ARIA2_SECRET='$secret'
ARIA2_DIR='$dir'
ENV
}
