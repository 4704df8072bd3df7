# Test-bed companion: the time-series stand-in (testbed/influx), one for the
# host on 127.0.0.1 and one for a peer host on 127.0.0.2, each on a free port
# it picks itself and reports through a port file. Both share one random
# token, handed to them in the environment (never on a command line).
#
# The agent cannot start without its time-series server, so scripts/testbed
# starts this companion in every test bed, whatever TESTBED_COMPANIONS says.
#
# Exports to testbed.env:
#   INFLUX_URL, INFLUX_TOKEN, INFLUX_ORG      the host's stand-in
#   PEER_INFLUX_IP, PEER_INFLUX_PORT, PEER_INFLUX_URL   the peer's stand-in
# Adds to vantrel.toml: the [influx] section.
# shellcheck shell=bash

_influx_launch() {  # _influx_launch NAME ADDRESS: starts one stand-in on a free port
  local name=$1 addr=$2 dir=$TESTBED_DIR/influx
  local script
  script=$(cd "$(dirname "${BASH_SOURCE[0]}")/../influx" && pwd)/influx_standin.py
  INFLUX_STANDIN_TOKEN=$INFLUX_TOKEN /usr/bin/python3 "$script" --listen "$addr:0" \
    --port-file "$dir/$name.port" --org "$INFLUX_ORG" >"$dir/$name.log" 2>&1 &
  echo "$! influx-$name" >> "$TESTBED_DIR/pids"
}

_influx_wait() {  # _influx_wait NAME: until the stand-in has written its port
  local name=$1 dir=$TESTBED_DIR/influx pid
  pid=$(awk -v n="influx-$name" '$2 == n { print $1 }' "$TESTBED_DIR/pids")
  local _i
  for _i in $(seq 1000); do
    [ -s "$dir/$name.port" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "influx companion: the $name stand-in did not start" >&2
  cat "$dir/$name.log" >&2
  return 1
}

companion_start() {
  local dir=$TESTBED_DIR/influx
  mkdir -p "$dir"
  INFLUX_ORG=ZYN
  INFLUX_TOKEN=$(openssl rand -hex 24)
  # Both start at once: most of their start-up is the interpreter's.
  _influx_launch local 127.0.0.1
  _influx_launch peer 127.0.0.2
  _influx_wait local || return 1
  _influx_wait peer || return 1
  local port peer_port
  port=$(tr -d '\n' < "$dir/local.port")
  peer_port=$(tr -d '\n' < "$dir/peer.port")
  cat >> "$TESTBED_DIR/vantrel.toml" <<TOML

[influx]
url = "http://127.0.0.1:$port"
token = "$INFLUX_TOKEN"
org = "$INFLUX_ORG"
node_bucket = "NodeStatus"
vm_bucket = "VmStatus"
peer_port = $peer_port
TOML
  cat >> "$TESTBED_DIR/testbed.env" <<ENV
INFLUX_URL='http://127.0.0.1:$port'
INFLUX_TOKEN='$INFLUX_TOKEN'
INFLUX_ORG='$INFLUX_ORG'
PEER_INFLUX_IP='127.0.0.2'
PEER_INFLUX_PORT='$peer_port'
PEER_INFLUX_URL='http://127.0.0.2:$peer_port'
ENV
}
