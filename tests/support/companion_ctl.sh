#!/usr/bin/env bash
# Crashes and restarts one companion daemon of a test bed made by
# scripts/testbed, the way its companion plugin started it (same program,
# ports, data and log files), for fault tests.
#
#   companion_ctl.sh kill  BEDDIR NAME   SIGKILL (a crash); returns once it is gone
#   companion_ctl.sh start BEDDIR NAME   starts it again; returns once it answers
#
# NAME: controller (the OpenFlow controller of 20-ovs; start also waits
# until both switches are back), vswitchd (the switch daemon of 20-ovs: a
# new one starts with empty flow tables and the bridges and ports of its
# database; start also waits until both switches are back with the controller), influx (the host's time-series stand-in of
# 05-influx, in-memory: it comes back empty), ceph-mon (the monitor of
# 30-ceph). The new pid replaces the old one in the bed's pid list, so
# `scripts/testbed stop` ends it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

[ $# -eq 3 ] || { echo "usage: $0 kill|start BEDDIR NAME" >&2; exit 2; }
cmd=$1 bed=$2 name=$3
# shellcheck disable=SC1091
. "$bed/testbed.env"

alive() {  # alive PID: running and not a zombie
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$st" ] && [ "${st#Z}" = "$st" ]
}

wait_for() {  # wait_for TRIES CMD...: polls CMD every 0.1 s
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# The pid list and the label each companion uses in it.
case "$name" in
  controller) list=$bed/ovs/state label=osken-manager ;;
  vswitchd) list=$bed/ovs/state label=ovs-vswitchd ;;
  influx) list=$bed/pids label=influx-local ;;
  ceph-mon) list=$bed/pids label=ceph-mon ;;
  *) echo "companion_ctl: unknown companion $name" >&2; exit 2 ;;
esac

pid_of() { awk -v n="$label" '$2 == n { p = $1 } END { print p }' "$list"; }

record() {  # record PID: replaces the companion's line in the pid list
  local tmp
  tmp=$(mktemp "$list.XXXXXX")
  awk -v n="$label" '$2 != n' "$list" > "$tmp"
  echo "$1 $label" >> "$tmp"
  cat "$tmp" > "$list"
  rm -f "$tmp"
}

switches_up() {
  curl -sf "$SDN_CONTROLLER_URL/stats/switches" |
    /usr/bin/python3 -c 'import json,sys; sys.exit(0 if {1,2} <= set(json.load(sys.stdin)) else 1)'
}

do_kill() {
  local pid
  pid=$(pid_of)
  [ -n "$pid" ] || { echo "companion_ctl: no $label in $list" >&2; exit 1; }
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 100); do alive "$pid" || return 0; sleep 0.1; done
  echo "companion_ctl: $label ($pid) does not end" >&2
  exit 1
}

do_start() {
  local pid
  pid=$(pid_of)
  if [ -n "$pid" ] && alive "$pid"; then return 0; fi
  case "$name" in
    controller)
      local rest_port=${SDN_CONTROLLER_URL##*:}
      VANTREL_CONTROLLER_REST_PORT=$rest_port /usr/bin/python3 /usr/bin/osken-manager \
        --ofp-listen-host 127.0.0.1 --ofp-tcp-listen-port "$SDN_OF_PORT" \
        "$ROOT/testbed/controller/app.py" </dev/null >>"$OVS_LOGDIR/controller.log" 2>&1 &
      record $!
      # The switches back off between attempts (up to 8 s in Open vSwitch).
      wait_for 300 switches_up || { echo "companion_ctl: switches did not come back" >&2; exit 1; }
      ;;
    vswitchd)
      export OVS_RUNDIR OVS_DBDIR OVS_LOGDIR OVS_SYSCONFDIR
      ovs-vswitchd "unix:$OVS_RUNDIR/db.sock" --pidfile="$OVS_RUNDIR/ovs-vswitchd.pid" \
        --unixctl="$OVS_RUNDIR/ovs-vswitchd.ctl" --log-file="$OVS_LOGDIR/ovs-vswitchd.log" </dev/null >/dev/null 2>&1 &
      record $!
      wait_for 300 switches_up || { echo "companion_ctl: switches did not come back" >&2; exit 1; }
      ;;
    influx)
      local port=${INFLUX_URL##*:}
      INFLUX_STANDIN_TOKEN=$INFLUX_TOKEN /usr/bin/python3 "$ROOT/testbed/influx/influx_standin.py" \
        --listen "127.0.0.1:$port" --org "$INFLUX_ORG" </dev/null >>"$bed/influx/local.log" 2>&1 &
      record $!
      wait_for 300 curl -sf "$INFLUX_URL/health" || { echo "companion_ctl: influx did not come back" >&2; exit 1; }
      ;;
    ceph-mon)
      local d=$bed/ceph
      ceph-mon -f -i a -c "$CEPH_CONF" </dev/null >>"$d/log/mon.out" 2>&1 &
      record $!
      wait_for 300 env CEPH_CONF="$CEPH_CONF" ceph --connect-timeout 5 mon stat || {
        echo "companion_ctl: the monitor did not come back" >&2; exit 1; }
      ;;
  esac
}

case "$cmd" in
  kill) do_kill ;;
  start) do_start ;;
  *) echo "usage: $0 kill|start BEDDIR NAME" >&2; exit 2 ;;
esac
