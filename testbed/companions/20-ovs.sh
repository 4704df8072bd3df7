# Test-bed companion: Open vSwitch (ovsdb-server + ovs-vswitchd, userspace
# datapath) with the guest switch "Ovs-Br" (DPID 2) and the default uplink
# "Flow-Out" (DPID 1) joined by the patch pair Obr-to-Fout/Fout-to-Obr
# (OpenFlow port 10 on both sides), under our own OpenFlow controller
# (testbed/controller/app.py on os-ken) whose REST interface the agent uses.
#
# One at a time per host: the userspace datapath creates host-wide tap
# devices ("ovs-netdev" and one per bridge, named like the bridge), so a
# second ovs-vswitchd with the same bridge names fails ("creating tap device
# failed: Device or resource busy"). A test bed therefore holds the lock
# $OVS_TESTBED_STATE/lock from start to stop (a holder process keeps it; a
# second test bed waits up to OVS_TESTBED_LOCK_WAIT seconds, default 900).
#
# The database and logs live under $TESTBED_DIR/ovs; the run directory (the
# sockets every ovs-vsctl user needs) is the fixed $OVS_TESTBED_STATE/run,
# because libvirtd, a host singleton shared by all test beds, must be started
# with the same OVS_RUNDIR to plug guest taps into Ovs-Br.
#
# Exports to testbed.env: OVS_RUNDIR, OVS_DBDIR, OVS_LOGDIR, OVS_SYSCONFDIR,
# SDN_CONTROLLER_URL, SDN_OF_PORT. Adds to vantrel.toml: [sdn] controller_url
# and [ovs] rundir, datapath_type, controller_target.
#
# Executed (not sourced) as `20-ovs.sh stop BEDDIR` it tears everything down
# (bridges, daemons, leftover taps) and releases the lock; scripts/testbed
# stop runs that through the bed's cleanup list.
# shellcheck shell=bash

OVS_TESTBED_STATE=${OVS_TESTBED_STATE:-/run/vantrel-testbed-ovs}

_ovs_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

_ovs_alive() {  # _ovs_alive PID: true while PID runs and is no zombie
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$st" ] && [ "${st#Z}" = "$st" ]
}

_ovs_env() {  # exports the OVS variables for test bed $1
  export OVS_RUNDIR=$OVS_TESTBED_STATE/run
  export OVS_DBDIR=$1/ovs/db
  export OVS_LOGDIR=$1/ovs/log
  export OVS_SYSCONFDIR=$1/ovs/etc
}

# Deletes the userspace datapath's persistent taps that a killed
# ovs-vswitchd left behind. Only called while holding the lock, when no
# test-bed switch runs.
_ovs_remove_stale_taps() {
  local dev
  for dev in ovs-netdev Ovs-Br Flow-Out; do
    if ip -d link show "$dev" 2>/dev/null | grep -q 'tun type tap.*persist on'; then
      ip link del "$dev" 2>/dev/null || true
    fi
  done
}

_ovs_stop() {
  local bed=$1 state=$1/ovs/state
  [ -f "$state" ] || return 0
  _ovs_env "$bed"
  # Deleting the bridges removes their taps; then ask the switch to exit.
  ovs-vsctl --timeout=5 --if-exists del-br Ovs-Br -- --if-exists del-br Flow-Out >/dev/null 2>&1 || true
  ovs-appctl --timeout=5 -t "$OVS_RUNDIR/ovs-vswitchd.ctl" exit >/dev/null 2>&1 || true
  local pid name
  # Newest first; the lock holder comes last.
  tac "$state" | while read -r pid name; do
    [ -n "$pid" ] || continue
    [ "$name" = lock ] && continue
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do _ovs_alive "$pid" || break; sleep 0.05; done
    _ovs_alive "$pid" && kill -9 "$pid" 2>/dev/null
  done
  _ovs_remove_stale_taps
  rm -f "$OVS_RUNDIR"/*.pid "$OVS_RUNDIR"/*.ctl "$OVS_RUNDIR"/db.sock "$OVS_RUNDIR"/*.mgmt "$OVS_RUNDIR"/*.snoop 2>/dev/null
  while read -r pid name; do
    [ "$name" = lock ] && kill "$pid" 2>/dev/null
  done < "$state"
  rm -f "$state"
}

_ovs_wait() {  # _ovs_wait TRIES CMD...: polls CMD every 0.1 s
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

_ovs_switches_up() {
  curl -sf "$1/stats/switches" | /usr/bin/python3 -c 'import json,sys; sys.exit(0 if {1,2} <= set(json.load(sys.stdin)) else 1)'
}

companion_start() {
  local bed=$TESTBED_DIR self
  self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
  local root
  root=$(cd "$(dirname "$self")/../.." && pwd)
  mkdir -p "$OVS_TESTBED_STATE/run" "$bed/ovs/db" "$bed/ovs/log" "$bed/ovs/etc"
  local state=$bed/ovs/state
  : > "$state"
  printf "bash '%s' stop '%s'\n" "$self" "$bed" >> "$bed/cleanup"

  # The lock: taken here, then held by a sleeping holder that inherits the
  # descriptor; every daemon below is started with the descriptor closed.
  exec 9>>"$OVS_TESTBED_STATE/lock"
  if ! flock -w "${OVS_TESTBED_LOCK_WAIT:-900}" 9; then
    echo "ovs companion: another test bed holds the switch lock" >&2
    exec 9>&-
    return 1
  fi
  sleep infinity </dev/null >/dev/null 2>&1 &
  echo "$! lock" >> "$state"
  exec 9>&-

  _ovs_env "$bed"
  _ovs_remove_stale_taps
  local of_port rest_port
  of_port=$(_ovs_free_port)
  rest_port=$(_ovs_free_port)
  VANTREL_CONTROLLER_REST_PORT=$rest_port /usr/bin/python3 /usr/bin/osken-manager \
    --ofp-listen-host 127.0.0.1 --ofp-tcp-listen-port "$of_port" \
    "$root/testbed/controller/app.py" </dev/null >"$OVS_LOGDIR/controller.log" 2>&1 &
  echo "$! osken-manager" >> "$state"
  local url=http://127.0.0.1:$rest_port

  ovsdb-tool create "$OVS_DBDIR/conf.db" /usr/share/openvswitch/vswitch.ovsschema || return 1
  # A socket file left by a killed server would pass for a live one.
  rm -f "$OVS_RUNDIR/db.sock"
  ovsdb-server "$OVS_DBDIR/conf.db" --remote="punix:$OVS_RUNDIR/db.sock" \
    --pidfile="$OVS_RUNDIR/ovsdb-server.pid" --unixctl="$OVS_RUNDIR/ovsdb-server.ctl" \
    --log-file="$OVS_LOGDIR/ovsdb-server.log" </dev/null >/dev/null 2>&1 &
  echo "$! ovsdb-server" >> "$state"
  # The socket file appears at bind(), before the server listens: wait for
  # an answer, not for the file.
  _ovs_wait 100 ovsdb-client --timeout=2 list-dbs "unix:$OVS_RUNDIR/db.sock" || {
    echo "ovs companion: ovsdb-server did not start" >&2; return 1; }
  ovs-vsctl --no-wait init || return 1
  ovs-vswitchd "unix:$OVS_RUNDIR/db.sock" --pidfile="$OVS_RUNDIR/ovs-vswitchd.pid" \
    --unixctl="$OVS_RUNDIR/ovs-vswitchd.ctl" --log-file="$OVS_LOGDIR/ovs-vswitchd.log" </dev/null >/dev/null 2>&1 &
  echo "$! ovs-vswitchd" >> "$state"
  _ovs_wait 100 ovs-appctl -t "$OVS_RUNDIR/ovs-vswitchd.ctl" version || {
    echo "ovs companion: ovs-vswitchd did not start" >&2; return 1; }

  local br dpid
  for br in Ovs-Br:2 Flow-Out:1; do
    dpid=${br#*:}
    br=${br%:*}
    ovs-vsctl add-br "$br" -- set bridge "$br" datapath_type=netdev protocols=OpenFlow13 \
      fail-mode=secure "other-config:datapath-id=$(printf '%016x' "$dpid")" || return 1
  done
  ovs-vsctl add-port Ovs-Br Obr-to-Fout -- set interface Obr-to-Fout type=patch \
      options:peer=Fout-to-Obr ofport_request=10 \
    -- add-port Flow-Out Fout-to-Obr -- set interface Fout-to-Obr type=patch \
      options:peer=Obr-to-Fout ofport_request=10 || return 1
  # The switches back off between connection attempts: point them at the
  # controller only once it listens.
  _ovs_wait 300 curl -sf "$url/stats/switches" || {
    echo "ovs companion: the controller did not start (see $OVS_LOGDIR/controller.log)" >&2; return 1; }
  ovs-vsctl set-controller Ovs-Br "tcp:127.0.0.1:$of_port" -- set-controller Flow-Out "tcp:127.0.0.1:$of_port" || return 1

  _ovs_wait 300 _ovs_switches_up "$url" || {
    echo "ovs companion: the switches did not reach the controller (see $OVS_LOGDIR)" >&2; return 1; }

  cat >> "$bed/vantrel.toml" <<TOML

[sdn]
controller_url = "$url"

[ovs]
rundir = "$OVS_RUNDIR"
# Bridges the agent creates: the userspace datapath, under this controller.
datapath_type = "netdev"
controller_target = "tcp:127.0.0.1:$of_port"
TOML
  cat >> "$bed/testbed.env" <<ENV
OVS_RUNDIR='$OVS_RUNDIR'
OVS_DBDIR='$OVS_DBDIR'
OVS_LOGDIR='$OVS_LOGDIR'
OVS_SYSCONFDIR='$OVS_SYSCONFDIR'
SDN_CONTROLLER_URL='$url'
SDN_OF_PORT='$of_port'
ENV
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = stop ] && [ -n "${2:-}" ]; then
  _ovs_stop "$2"
fi
