# Test-bed companion: a second host ("B") on this machine, so that guests
# can be moved between the test bed's host ("A") and B. Started only when
# named (TESTBED_COMPANIONS=...,peer); scripts/testbed leaves it out of
# "all".
#
# Host B is a holder process (sleep) in a network, UTS and mount namespace
# of its own; everything of B joins them with nsenter -t <holder> -n -u -m:
#   - hostname "vantrel-peer"; in B's mount namespace only, bind mounts over
#     /etc/libvirt (a copy: B's own host_uuid, migration_host = B's address,
#     no cgroup controllers, no domain definitions), /run/libvirt,
#     /var/{lib,cache,log}/libvirt, /etc/hosts (names of A and B),
#     /etc/shadow (a copy in which root has a random password; the host's
#     file never changes), and over A's guest root and storage root (the
#     same path strings, B's own directories behind them, so a moved guest's
#     paths hold on both hosts; B's storage root holds the same templates);
#   - a veth pair: A's end 127.100.0.1 in the root namespace, B's end
#     127.100.0.2 in B (route_localnet on both), B's loopback up;
#   - virtlogd and libvirtd (B's own pid files and sockets), which listens
#     for incoming migrations on 127.100.0.2 only;
#   - sshd on 127.100.0.2:22 (own host key, no PAM, root by password);
#   - ovsdb-server and ovs-vswitchd (userspace datapath, own run and
#     database directories) with the bridges the ovs companion makes, under
#     B's own controller app (testbed/controller/app.py) inside B;
#   - a time-series stand-in on 127.100.0.2 at A's influx.peer_port (the
#     port A's agent sends a moved guest's history to), with the bed's token.
# On A: an sshd on 127.100.0.1:22 (own host key, its own mount namespace in
# which only /etc/shadow is replaced, by a copy with a random root
# password) for moves from B back to A, and a forwarder from
# 127.100.0.1:<A's store port> to A's time-series stand-in, so that B's
# agent reaches A's store at the port its influx.peer_port names.
#
# B's agent is configured ($TESTBED_DIR/peer/vantrel.toml: its own
# credential file, database, the roots above, listen 127.100.0.2:2233, B's
# controller, OVS and libvirt) but not started: tests and scripts/run start
# it with the launcher
#   $TESTBED_DIR/peer/agent.sh AGENT-BINARY   (runs it inside B, in the
#                                             foreground: exec nsenter ...)
# Known-hosts files: $TESTBED_DIR/peer/known_hosts.a (B's host key, for A's
# agent; vantrel.toml's libvirt.known_hosts names it) and known_hosts.b
# (A's key, for B's agent).
#
# Moves to B need nothing more (B's QEMU listens for migrations on
# 127.100.0.2 only). A's daemon is the machine's shared one with its
# defaults: a move to A should name the listen address 127.100.0.1
# (VIR_MIGRATE_PARAM_LISTEN_ADDRESS, virsh --listen-address), or A's QEMU
# listens on every address of the machine for the incoming migration. B has
# no libvirt secrets (none of A's are copied): a guest with Ceph disks needs
# its secret defined on B first.
#
# One peer per machine (the addresses are fixed): a lock under
# $PEER_TESTBED_STATE is held from start to stop.
#
# Exports to testbed.env:
#   PEER_ADDR, PEER_A_ADDR       B's and A's addresses on the veth
#   PEER_USER, PEER_PASSWORD     root and B's root password (also A's:
#                                the same password on both sides)
#   PEER_CONFIG                  B's vantrel.toml
#   PEER_AGENT_URL, PEER_AGENT_PORT, PEER_API_KEY   B's agent
#   PEER_AGENT_LAUNCHER          the launcher above
#   PEER_GUEST_ROOT, PEER_STORAGE_ROOT   B's roots as B sees them (the same
#                                paths as A's GUEST_ROOT and STORAGE_ROOT)
#   PEER_GUEST_DIR, PEER_STORAGE_DIR     the same directories as A sees them
#   PEER_HOLDER_PID              the holder (nsenter -t it -n -u -m ...)
#   PEER_LIBVIRTD_PID, PEER_LIBVIRT_URI  (the URI inside B)
#   PEER_LIBVIRT_SOCKET_URI      B's libvirtd from A, through its socket file
#   PEER_OVS_RUNDIR, PEER_OVS_VSCTL      B's switch: run directory, and the
#                                ovs-vsctl command line that reaches it
#   PEER_SDN_CONTROLLER_URL      B's controller (inside B)
#   PEER_STORE_URL               B's time-series stand-in
#   PEER_KNOWN_HOSTS_A, PEER_KNOWN_HOSTS_B
#   PEER_NSENTER                 "nsenter -t <holder> -n -u -m"
# Adds to vantrel.toml: libvirt.known_hosts (a [libvirt] line) when the
# libvirt companion wrote that section, else a section of its own.
#
# Executed (not sourced) as `40-peer.sh stop BEDDIR` it tears B down
# (guests, daemons, veth, namespaces by the holder) and releases the lock;
# scripts/testbed stop runs that through the bed's cleanup list.
# shellcheck shell=bash

PEER_TESTBED_STATE=${PEER_TESTBED_STATE:-/run/vantrel-testbed-peer}
PEER_A_ADDR=127.100.0.1
PEER_B_ADDR=127.100.0.2
PEER_HOSTNAME=vantrel-peer

_peer_alive() {  # _peer_alive PID: true while PID runs and is no zombie
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$st" ] && [ "${st#Z}" = "$st" ]
}

_peer_wait() {  # _peer_wait TRIES CMD...: polls CMD every 0.1 s
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

_peer_free_port() {  # a free port in B's network namespace
  _peer_in /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

_peer_in() { nsenter -t "$PEER_HOLDER" -n -u -m "$@"; }

# Records a process of B (or of A's side) in the bed's pid list and in the
# peer's own state list, which the stop below works through.
_peer_record() { echo "$1 $2" >> "$TESTBED_DIR/pids"; echo "$1 $2" >> "$TESTBED_DIR/peer/state"; }

# Makes DEST a copy of the directory tree (directories only, with owner and
# mode) of SRC.
_peer_dirs_like() {
  local src=$1 dest=$2 d
  mkdir -p "$dest"
  [ -d "$src" ] || return 0
  chown --reference="$src" "$dest"
  chmod --reference="$src" "$dest"
  (cd "$src" && find . -mindepth 1 -type d) | while read -r d; do
    mkdir -p "$dest/$d"
    chown --reference="$src/$d" "$dest/$d"
    chmod --reference="$src/$d" "$dest/$d"
  done
}

# B's copy of /etc/libvirt: no definitions, its own identity.
_peer_libvirt_conf() {
  local etc=$1
  cp -a /etc/libvirt/. "$etc/"
  rm -rf "$etc/qemu"/*.xml "$etc/qemu/autostart" "$etc/qemu/networks" "$etc/storage" "$etc/secrets"/* \
    "$etc/nwfilter"/* 2>/dev/null
  mkdir -p "$etc/qemu"
  {
    echo
    echo "# Host B of the test bed"
    echo "host_uuid = \"$(cat /proc/sys/kernel/random/uuid)\""
  } >> "$etc/libvirtd.conf"
  {
    echo
    echo "# Host B of the test bed: migrations arrive on B's address only;"
    echo "# B runs beside the host's own daemon and leaves cgroups alone."
    echo "migration_host = \"$PEER_B_ADDR\""
    echo "migration_address = \"$PEER_B_ADDR\""
    echo "cgroup_controllers = [ ]"
  } >> "$etc/qemu.conf"
}

# _peer_sshd_conf FILE ADDRESS KEY PIDFILE: an sshd configuration for root
# by password on ADDRESS:22.
_peer_sshd_conf() {
  cat > "$1" <<CFG
Port 22
ListenAddress $2
HostKey $3
PidFile $4
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM no
UseDNS no
AuthorizedKeysFile none
Subsystem sftp internal-sftp
CFG
}

# _peer_shadow OUT HASH: /etc/shadow with root's password replaced.
_peer_shadow() {
  awk -F: -v h="$2" 'BEGIN { OFS = ":" } $1 == "root" { $2 = h } { print }' /etc/shadow > "$1"
  chmod --reference=/etc/shadow "$1"
  chown --reference=/etc/shadow "$1"
}

companion_start() {
  local bed=$TESTBED_DIR self root
  self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
  root=$(cd "$(dirname "$self")/../.." && pwd)
  local p=$bed/peer
  # No daemon of B may keep a descriptor of whoever started the bed (a
  # lock file, a pipe).
  local fd
  for fd in /proc/"$BASHPID"/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] && eval "exec $fd>&-"
  done
  mkdir -p "$p" "$PEER_TESTBED_STATE"
  chmod 0711 "$p"
  : > "$p/state"
  printf "bash '%s' stop '%s'\n" "$self" "$bed" >> "$bed/cleanup"

  # One peer per machine: the lock is held by a sleeping holder from here
  # to stop (killed last: the pid list is worked through newest first).
  exec 9>>"$PEER_TESTBED_STATE/lock"
  if ! flock -w "${PEER_TESTBED_LOCK_WAIT:-900}" 9; then
    echo "peer companion: another test bed holds the peer lock" >&2
    exec 9>&-
    return 1
  fi
  sleep infinity >/dev/null 2>&1 &
  _peer_record $! peer-lock
  exec 9>&-

  # The host's own files and daemons of A and B must see these settings.
  # shellcheck disable=SC1091
  source "$bed/testbed.env"
  local guest_root=${GUEST_ROOT:-$bed/guests} storage_root=${STORAGE_ROOT:-$bed/storage}
  mkdir -p "$guest_root" "$storage_root"

  # --- the holder: B's namespaces
  unshare --net --uts --mount --propagation private sleep infinity </dev/null >/dev/null 2>&1 &
  PEER_HOLDER=$!
  _peer_record "$PEER_HOLDER" peer-holder
  local own_net
  own_net=$(readlink /proc/self/ns/net)
  for _ in $(seq 50); do
    [ "$(readlink "/proc/$PEER_HOLDER/ns/net" 2>/dev/null || echo "$own_net")" != "$own_net" ] && break
    sleep 0.1
  done
  [ "$(readlink "/proc/$PEER_HOLDER/ns/net" 2>/dev/null || echo "$own_net")" != "$own_net" ] || {
    echo "peer companion: the holder has no namespaces of its own" >&2; return 1; }
  echo "$PEER_HOLDER" > "$p/holder"
  # Daemons started in the background run nsenter itself (which execs), so
  # that $! is the daemon's pid.
  local in_b=(nsenter -t "$PEER_HOLDER" -n -u -m)
  _peer_in hostname "$PEER_HOSTNAME" || return 1

  # --- the link between A and B
  local va=vtpa$PEER_HOLDER vb=vtpb$PEER_HOLDER
  echo "$va" > "$p/veth"
  ip link add "$va" type veth peer name "$vb" netns "$PEER_HOLDER" || return 1
  sysctl -qw "net.ipv4.conf.$va.route_localnet=1" || return 1
  _peer_in sysctl -qw "net.ipv4.conf.$vb.route_localnet=1" || return 1
  ip addr add "$PEER_A_ADDR/32" peer "$PEER_B_ADDR/32" dev "$va" || return 1
  _peer_in ip addr add "$PEER_B_ADDR/32" peer "$PEER_A_ADDR/32" dev "$vb" || return 1
  ip link set "$va" up || return 1
  _peer_in ip link set "$vb" up || return 1
  _peer_in ip link set lo up || return 1
  _peer_wait 50 ping -c1 -W1 "$PEER_B_ADDR" || { echo "peer companion: B does not answer on $PEER_B_ADDR" >&2; return 1; }

  # --- B's files, bound over the host's paths inside B only
  local password hash
  password=$(openssl rand -hex 16)
  hash=$(printf '%s' "$password" | openssl passwd -6 -stdin)
  mkdir -p "$p/etc-libvirt" "$p/guests" "$p/storage" "$p/ssh" "$p/db"
  _peer_libvirt_conf "$p/etc-libvirt"
  _peer_dirs_like /run/libvirt "$p/run-libvirt"
  _peer_dirs_like /var/lib/libvirt "$p/lib-libvirt"
  _peer_dirs_like /var/cache/libvirt "$p/cache-libvirt"
  _peer_dirs_like /var/log/libvirt "$p/log-libvirt"
  # The capability cache spares B's daemon its slow first start.
  cp -a /var/cache/libvirt/qemu/capabilities/. "$p/cache-libvirt/qemu/capabilities/" 2>/dev/null || true
  chmod --reference="$guest_root" "$p/guests"
  chmod --reference="$storage_root" "$p/storage"
  # B's storage root holds the same templates as A's (linked clones name
  # them as backing files).
  if [ -d "$storage_root/images" ]; then
    mkdir -p "$p/storage/images"
    chmod --reference="$storage_root/images" "$p/storage/images"
    local t
    for t in "$storage_root/images"/*.qcow2; do
      [ -f "$t" ] || continue
      ln "$t" "$p/storage/images/" 2>/dev/null || cp -a "$t" "$p/storage/images/"
    done
  fi
  { grep -v -e "[[:space:]]$PEER_HOSTNAME\$" -e '[[:space:]]vantrel-host-a$' /etc/hosts
    echo "$PEER_A_ADDR vantrel-host-a"
    echo "$PEER_B_ADDR $PEER_HOSTNAME"
  } > "$p/hosts"
  chmod 0644 "$p/hosts"
  _peer_shadow "$p/shadow.b" "$hash"
  _peer_shadow "$p/shadow.a" "$hash"

  local b
  for b in "$p/etc-libvirt:/etc/libvirt" "$p/run-libvirt:/run/libvirt" "$p/lib-libvirt:/var/lib/libvirt" \
           "$p/cache-libvirt:/var/cache/libvirt" "$p/log-libvirt:/var/log/libvirt" "$p/hosts:/etc/hosts" \
           "$p/shadow.b:/etc/shadow" "$p/guests:$guest_root" "$p/storage:$storage_root"; do
    _peer_in mount --bind "${b%%:*}" "${b#*:}" || { echo "peer companion: cannot bind ${b#*:} in B" >&2; return 1; }
  done

  # --- B's switch and controller
  local ovs=$p/ovs
  mkdir -p "$ovs/run" "$ovs/db" "$ovs/log" "$ovs/etc"
  local ovsenv=(env "OVS_RUNDIR=$ovs/run" "OVS_DBDIR=$ovs/db" "OVS_LOGDIR=$ovs/log" "OVS_SYSCONFDIR=$ovs/etc")
  local of_port rest_port
  of_port=$(_peer_free_port)
  rest_port=$(_peer_free_port)
  "${in_b[@]}" env VANTREL_CONTROLLER_REST_PORT="$rest_port" /usr/bin/python3 /usr/bin/osken-manager \
    --ofp-listen-host 127.0.0.1 --ofp-tcp-listen-port "$of_port" \
    "$root/testbed/controller/app.py" </dev/null >"$ovs/log/controller.log" 2>&1 &
  _peer_record $! peer-osken-manager
  local ctl_url=http://127.0.0.1:$rest_port
  ovsdb-tool create "$ovs/db/conf.db" /usr/share/openvswitch/vswitch.ovsschema || return 1
  "${in_b[@]}" "${ovsenv[@]}" ovsdb-server "$ovs/db/conf.db" --remote="punix:$ovs/run/db.sock" \
    --pidfile="$ovs/run/ovsdb-server.pid" --unixctl="$ovs/run/ovsdb-server.ctl" \
    --log-file="$ovs/log/ovsdb-server.log" </dev/null >/dev/null 2>&1 &
  _peer_record $! peer-ovsdb-server
  _peer_wait 100 ovsdb-client --timeout=2 list-dbs "unix:$ovs/run/db.sock" || {
    echo "peer companion: B's ovsdb-server did not start" >&2; return 1; }
  local vsctl=("${ovsenv[@]}" ovs-vsctl "--db=unix:$ovs/run/db.sock")
  _peer_in "${vsctl[@]}" --no-wait init || return 1
  "${in_b[@]}" "${ovsenv[@]}" ovs-vswitchd "unix:$ovs/run/db.sock" --pidfile="$ovs/run/ovs-vswitchd.pid" \
    --unixctl="$ovs/run/ovs-vswitchd.ctl" --log-file="$ovs/log/ovs-vswitchd.log" </dev/null >/dev/null 2>&1 &
  _peer_record $! peer-ovs-vswitchd
  _peer_wait 100 ovs-appctl -t "$ovs/run/ovs-vswitchd.ctl" version || {
    echo "peer companion: B's ovs-vswitchd did not start" >&2; return 1; }
  local br dpid
  for br in Ovs-Br:2 Flow-Out:1; do
    dpid=${br#*:}
    br=${br%:*}
    _peer_in "${vsctl[@]}" add-br "$br" -- set bridge "$br" datapath_type=netdev protocols=OpenFlow13 \
      fail-mode=secure "other-config:datapath-id=$(printf '%016x' "$dpid")" || return 1
  done
  _peer_in "${vsctl[@]}" add-port Ovs-Br Obr-to-Fout -- set interface Obr-to-Fout type=patch \
      options:peer=Fout-to-Obr ofport_request=10 \
    -- add-port Flow-Out Fout-to-Obr -- set interface Fout-to-Obr type=patch \
      options:peer=Obr-to-Fout ofport_request=10 || return 1
  _peer_wait 300 _peer_in curl -sf "$ctl_url/stats/switches" || {
    echo "peer companion: B's controller did not start (see $ovs/log/controller.log)" >&2; return 1; }
  _peer_in "${vsctl[@]}" set-controller Ovs-Br "tcp:127.0.0.1:$of_port" \
    -- set-controller Flow-Out "tcp:127.0.0.1:$of_port" || return 1
  _peer_wait 300 _peer_switches_up "$ctl_url" || {
    echo "peer companion: B's switches did not reach B's controller (see $ovs/log)" >&2; return 1; }

  # --- B's hypervisor: virtlogd first, then libvirtd, both in the
  # foreground (their pids are the ones recorded) with B's OVS run directory.
  "${in_b[@]}" virtlogd -p /run/libvirt/virtlogd.pid </dev/null >"$p/virtlogd.out" 2>&1 &
  _peer_record $! peer-virtlogd
  _peer_wait 50 test -S "$p/run-libvirt/virtlogd-sock" || { echo "peer companion: B's virtlogd did not start" >&2; return 1; }
  "${in_b[@]}" env "OVS_RUNDIR=$ovs/run" libvirtd -p /run/libvirt/libvirtd.pid </dev/null >"$p/libvirtd.out" 2>&1 &
  local libvirtd_pid=$!
  _peer_record "$libvirtd_pid" peer-libvirtd
  _peer_wait 300 _peer_in virsh -c qemu:///system version || {
    echo "peer companion: B's libvirtd does not answer (see $p/libvirtd.out)" >&2; return 1; }

  # --- SSH on both sides
  ssh-keygen -q -t ed25519 -N '' -C vantrel-peer-b -f "$p/ssh/host_b" || return 1
  ssh-keygen -q -t ed25519 -N '' -C vantrel-peer-a -f "$p/ssh/host_a" || return 1
  _peer_sshd_conf "$p/ssh/sshd_b.conf" "$PEER_B_ADDR" "$p/ssh/host_b" "$p/ssh/sshd_b.pid"
  _peer_sshd_conf "$p/ssh/sshd_a.conf" "$PEER_A_ADDR" "$p/ssh/host_a" "$p/ssh/sshd_a.pid"
  # sshd wants its privilege-separation directory (empty, root's), which
  # the system's start-up makes; it is left in place (other sshds use it).
  [ -d /run/sshd ] || mkdir -m 0755 /run/sshd
  "${in_b[@]}" /usr/sbin/sshd -D -e -f "$p/ssh/sshd_b.conf" </dev/null >"$p/ssh/sshd_b.log" 2>&1 &
  _peer_record $! peer-sshd-b
  unshare -m --propagation private sh -c 'mount --bind "$1" /etc/shadow && exec /usr/sbin/sshd -D -e -f "$2"' \
    _ "$p/shadow.a" "$p/ssh/sshd_a.conf" </dev/null >"$p/ssh/sshd_a.log" 2>&1 &
  _peer_record $! peer-sshd-a
  printf '%s %s\n' "$PEER_B_ADDR" "$(cut -d' ' -f1,2 "$p/ssh/host_b.pub")" > "$p/known_hosts.a"
  printf '%s %s\n' "$PEER_A_ADDR" "$(cut -d' ' -f1,2 "$p/ssh/host_a.pub")" > "$p/known_hosts.b"
  chmod 0644 "$p/known_hosts.a" "$p/known_hosts.b"
  _peer_wait 100 _peer_port_open "$PEER_B_ADDR" 22 || { echo "peer companion: sshd on B does not listen" >&2; return 1; }
  _peer_wait 100 _peer_port_open "$PEER_A_ADDR" 22 || { echo "peer companion: sshd on A does not listen" >&2; return 1; }

  # --- time-series stores: B's stand-in where A's agent sends history, and
  # A's store reachable from B at the same port A's store uses.
  local store_port=${INFLUX_URL##*:} peer_port
  store_port=${store_port%%/*}
  peer_port=$(awk -F' *= *' '$1 == "peer_port" { print $2 }' "$bed/vantrel.toml" | tail -1)
  if [ -n "$peer_port" ] && [ -n "${INFLUX_TOKEN:-}" ]; then
    "${in_b[@]}" env INFLUX_STANDIN_TOKEN="$INFLUX_TOKEN" /usr/bin/python3 "$root/testbed/influx/influx_standin.py" \
      --listen "$PEER_B_ADDR:$peer_port" --port-file "$p/influx.port" --org "${INFLUX_ORG:-ZYN}" \
      </dev/null >"$p/influx.log" 2>&1 &
    _peer_record $! peer-influx
    _peer_wait 200 test -s "$p/influx.port" || { echo "peer companion: B's time-series stand-in did not start" >&2; return 1; }
    /usr/bin/python3 "$root/testbed/peer/tcp_forward.py" "$PEER_A_ADDR:$store_port" "127.0.0.1:$store_port" \
      </dev/null >"$p/forward.log" 2>&1 &
    _peer_record $! peer-store-forward
    _peer_wait 100 _peer_port_open "$PEER_A_ADDR" "$store_port" || {
      echo "peer companion: the forwarder to A's store does not listen" >&2; return 1; }
  fi

  # --- A's agent reachable from B at A's address (B's agent hands a guest
  # moving back its flows there), at the port A's agent listens on.
  /usr/bin/python3 "$root/testbed/peer/tcp_forward.py" "$PEER_A_ADDR:$AGENT_PORT" "127.0.0.1:$AGENT_PORT" \
    </dev/null >"$p/forward-agent.log" 2>&1 &
  _peer_record $! peer-agent-forward
  _peer_wait 100 _peer_port_open "$PEER_A_ADDR" "$AGENT_PORT" || {
    echo "peer companion: the forwarder to A's agent does not listen" >&2; return 1; }

  # --- B's agent: settings and launcher
  local secret key agent_port=2233
  secret=$(openssl rand -hex 24)
  key=$(printf '%s' "$secret" | sha256sum | cut -d' ' -f1)
  (
    umask 077
    printf 'secret=%s\nip=null\n' "$secret" > "$p/Node_info"
    cat > "$p/vantrel.toml" <<TOML
# Settings of host B's agent (test bed in $bed); paths as B sees them
listen = "$PEER_B_ADDR:$agent_port"
credential_file = "$p/Node_info"
database_file = "$p/db/vantrel-network.db"
node_id = "Vantrel-Node-02"

[http]
body_limit = 8388608
max_workers = 512

[storage]
local_roots = ["$storage_root"]

[vm]
guest_dir = "$guest_root"

[libvirt]
uri = "qemu:///system"
known_hosts = "$p/known_hosts.b"
virt_type = "qemu"
machine = "pc"
cpu_mode = "maximum"

[sdn]
controller_url = "$ctl_url"

[ovs]
rundir = "$ovs/run"
datapath_type = "netdev"
controller_target = "tcp:127.0.0.1:$of_port"

[upgrade]
dir = "$p/upgrade"
restart_command = ["$bed/restart-recorder.sh"]

[migrate]
peer_agent_port = $AGENT_PORT
TOML
    if [ -n "$peer_port" ]; then
      cat >> "$p/vantrel.toml" <<TOML

[influx]
url = "http://$PEER_B_ADDR:$peer_port"
token = "${INFLUX_TOKEN:-}"
org = "${INFLUX_ORG:-ZYN}"
node_bucket = "NodeStatus"
vm_bucket = "VmStatus"
peer_port = $store_port
TOML
    fi
  )
  mkdir -p "$p/upgrade"
  cat > "$p/agent.sh" <<LAUNCH
#!/bin/sh
# Runs the agent given as \$1 inside host B (in the foreground).
[ \$# -ge 1 ] || { echo "usage: \$0 AGENT-BINARY" >&2; exit 2; }
exec nsenter -t $PEER_HOLDER -n -u -m env VANTREL_CONFIG='$p/vantrel.toml' OVS_RUNDIR='$ovs/run' "\$1"
LAUNCH
  chmod 0755 "$p/agent.sh"

  # --- A's settings: the peer's host key
  if grep -q '^\[libvirt\]' "$bed/vantrel.toml"; then
    sed -i "/^\[libvirt\]/a known_hosts = \"$p/known_hosts.a\"" "$bed/vantrel.toml"
  else
    printf '\n[libvirt]\nknown_hosts = "%s"\n' "$p/known_hosts.a" >> "$bed/vantrel.toml"
  fi

  cat >> "$bed/testbed.env" <<ENV
PEER_ADDR='$PEER_B_ADDR'
PEER_A_ADDR='$PEER_A_ADDR'
PEER_USER='root'
PEER_PASSWORD='$password'
PEER_CONFIG='$p/vantrel.toml'
PEER_AGENT_URL='http://$PEER_B_ADDR:$agent_port'
PEER_AGENT_PORT='$agent_port'
PEER_API_KEY='$key'
PEER_AGENT_LAUNCHER='$p/agent.sh'
PEER_GUEST_ROOT='$guest_root'
PEER_STORAGE_ROOT='$storage_root'
PEER_GUEST_DIR='$p/guests'
PEER_STORAGE_DIR='$p/storage'
PEER_HOLDER_PID='$PEER_HOLDER'
PEER_NSENTER='nsenter -t $PEER_HOLDER -n -u -m'
PEER_LIBVIRTD_PID='$libvirtd_pid'
PEER_LIBVIRT_URI='qemu:///system'
PEER_LIBVIRT_SOCKET_URI='qemu+unix:///system?socket=$p/run-libvirt/libvirt-sock'
PEER_OVS_RUNDIR='$ovs/run'
PEER_OVS_VSCTL='nsenter -t $PEER_HOLDER -n -u -m env OVS_RUNDIR=$ovs/run ovs-vsctl --db=unix:$ovs/run/db.sock'
PEER_SDN_CONTROLLER_URL='$ctl_url'
PEER_STORE_URL='http://$PEER_B_ADDR:${peer_port:-}'
PEER_KNOWN_HOSTS_A='$p/known_hosts.a'
PEER_KNOWN_HOSTS_B='$p/known_hosts.b'
ENV
}

_peer_switches_up() {
  _peer_in curl -sf "$1/stats/switches" | /usr/bin/python3 -c 'import json,sys; sys.exit(0 if {1,2} <= set(json.load(sys.stdin)) else 1)'
}

_peer_port_open() {  # _peer_port_open ADDRESS PORT: something listens there (seen from A)
  /usr/bin/python3 -c 'import socket,sys; s=socket.create_connection((sys.argv[1], int(sys.argv[2])), 1); s.close()' "$1" "$2"
}

# Tears B down: guests first (while B's libvirtd runs), then every process
# left in B's network namespace and the ones recorded here, the veth, the
# lock.
_peer_stop() {
  local bed=$1 p=$1/peer
  [ -f "$p/state" ] || return 0
  local holder
  holder=$(cat "$p/holder" 2>/dev/null || true)
  if [ -n "$holder" ] && _peer_alive "$holder"; then
    PEER_HOLDER=$holder
    local dom
    for dom in $(_peer_in timeout 20 virsh -c qemu:///system list --all --name 2>/dev/null); do
      _peer_in timeout 20 virsh -c qemu:///system destroy "$dom" >/dev/null 2>&1
      _peer_in timeout 20 virsh -c qemu:///system undefine --nvram "$dom" >/dev/null 2>&1 ||
        _peer_in timeout 20 virsh -c qemu:///system undefine "$dom" >/dev/null 2>&1
    done
    _peer_in ovs-appctl --timeout=5 -t "$p/ovs/run/ovs-vswitchd.ctl" exit >/dev/null 2>&1 || true
  fi
  # Everything in B's network namespace (daemons, guests' QEMU, an agent a
  # test started through the launcher, helpers) belongs to B; the recorded
  # processes on A's side go too.
  local ns='' pid name proc
  [ -n "$holder" ] && ns=$(readlink "/proc/$holder/ns/net" 2>/dev/null || true)
  tac "$p/state" | while read -r pid name; do
    [ -n "$pid" ] || continue
    [ "$name" = peer-lock ] && continue
    kill "$pid" 2>/dev/null || true
  done
  tac "$p/state" | while read -r pid name; do
    [ -n "$pid" ] || continue
    [ "$name" = peer-lock ] && continue
    for _ in $(seq 50); do _peer_alive "$pid" || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ -n "$ns" ]; then
    for proc in /proc/[0-9]*; do
      [ "$(readlink "$proc/ns/net" 2>/dev/null)" = "$ns" ] || continue
      kill -9 "${proc#/proc/}" 2>/dev/null || true
    done
  fi
  local va
  va=$(cat "$p/veth" 2>/dev/null || true)
  [ -n "$va" ] && ip link del "$va" 2>/dev/null
  while read -r pid name; do
    [ "$name" = peer-lock ] && kill "$pid" 2>/dev/null
  done < "$p/state"
  rm -f "$p/state"
  return 0
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = stop ] && [ -n "${2:-}" ]; then
  _peer_stop "$2"
fi
