# Test-bed companion: a one-node throwaway Ceph cluster (one ceph-mon, one
# ceph-mgr, one ceph-osd on memstore, pool size 1) with the pool "rbd".
#
# Everything (configuration, keyrings, daemon data, run and log directories)
# lives under $TESTBED_DIR/ceph; the monitor listens on 127.0.0.1 only, on
# free ports unless CEPH_MON_PORT (msgr2) / CEPH_MON_PORT_V1 choose them.
#
# Exports to testbed.env:
#   CEPH_CONF      the cluster's ceph.conf (for the tests' own Ceph clients)
#   CEPH_MON_ADDR  the monitor's addresses
#   CEPH_MON_HOST  the monitor's address and CEPH_MON_PORT_V1 its v1 port, as
#                  a guest's RBD disk element names them (host and port)
#   CEPH_SECRET_UUID  a libvirt secret (usage ceph) holding the admin key, so
#                  that guests can open RBD disks (only when libvirtd answers;
#                  undefined again at stop)
# Adds to vantrel.toml: [ceph] conf (it names the admin keyring, so no user
# or keyring setting is needed), pools, the bed's only pool, and
# monitor_port, the v1 port guests' disk elements name.
# Records each daemon in pids; scripts/testbed stop ends them by pid.
# shellcheck shell=bash

_ceph_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

_ceph_wait() {  # _ceph_wait SECONDS COMMAND...: retries COMMAND until it succeeds
  local limit=$1 i
  shift
  for i in $(seq $((limit * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

_ceph_osd_up() {
  ceph --connect-timeout 5 osd stat -f json 2>/dev/null | grep -q '"num_up_osds":[1-9]'
}

companion_start() {
  local d=$TESTBED_DIR/ceph
  local p2=${CEPH_MON_PORT:-$(_ceph_free_port)}
  local p1=${CEPH_MON_PORT_V1:-$(_ceph_free_port)}
  local mon_addr="[v2:127.0.0.1:$p2,v1:127.0.0.1:$p1]"
  local fsid osd_uuid osd_id
  fsid=$(cat /proc/sys/kernel/random/uuid)
  mkdir -p "$d"/{mon,mgr/x,osd,run,log}
  local conf=$d/ceph.conf

  cat > "$conf" <<CONF
[global]
fsid = $fsid
mon initial members = a
mon host = $mon_addr
public network = 127.0.0.0/8
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $d/admin.keyring
run dir = $d/run
admin socket = $d/run/\$name.asok
pid file = $d/run/\$name.pid
log file = $d/log/\$name.log
log to stderr = false
err to stderr = false
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
auth allow insecure global id reclaim = false

[mon]
mon data = $d/mon/\$name

[mgr]
mgr data = $d/mgr/\$id
keyring = $d/mgr/\$id/keyring

[osd]
osd objectstore = memstore
memstore device bytes = 1073741824
osd data = $d/osd/\$id
keyring = $d/osd/\$id/keyring
osd max object name len = 256
osd max object namespace len = 64
CONF
  export CEPH_CONF=$conf

  ceph-authtool --create-keyring "$d/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null || return 1
  ceph-authtool --create-keyring "$d/admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mds 'allow *' --cap mgr 'allow *' >/dev/null || return 1
  ceph-authtool "$d/mon.keyring" --import-keyring "$d/admin.keyring" >/dev/null || return 1
  monmaptool --create --fsid "$fsid" --addv a "$mon_addr" "$d/monmap" >/dev/null || return 1
  ceph-mon --mkfs -i a --monmap "$d/monmap" --keyring "$d/mon.keyring" -c "$conf" || return 1

  ceph-mon -f -i a -c "$conf" >>"$d/log/mon.out" 2>&1 &
  echo "$! ceph-mon" >> "$TESTBED_DIR/pids"
  _ceph_wait 30 ceph --connect-timeout 5 mon stat || { echo "ceph companion: monitor does not answer" >&2; return 1; }

  ceph --connect-timeout 10 auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' mds 'allow *' \
    -o "$d/mgr/x/keyring" || return 1
  ceph-mgr -f -i x -c "$conf" >>"$d/log/mgr.out" 2>&1 &
  echo "$! ceph-mgr" >> "$TESTBED_DIR/pids"

  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_id=$(ceph --connect-timeout 10 osd new "$osd_uuid") || return 1
  mkdir -p "$d/osd/$osd_id"
  ceph --connect-timeout 10 auth get-or-create "osd.$osd_id" mon 'allow profile osd' mgr 'allow profile osd' \
    osd 'allow *' -o "$d/osd/$osd_id/keyring" || return 1
  ceph-osd -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" -c "$conf" >>"$d/log/osd-mkfs.out" 2>&1 || return 1
  ceph-osd -f -i "$osd_id" -c "$conf" >>"$d/log/osd.out" 2>&1 &
  echo "$! ceph-osd" >> "$TESTBED_DIR/pids"

  # rbd pool init blocks for ever without an OSD that is up.
  _ceph_wait 60 _ceph_osd_up || { echo "ceph companion: the OSD does not come up" >&2; return 1; }
  ceph --connect-timeout 10 osd pool create rbd 8 >/dev/null 2>&1 || return 1
  timeout 60 rbd pool init rbd || { echo "ceph companion: rbd pool init failed" >&2; return 1; }

  # Guests reach RBD disks through QEMU with the key in a libvirt secret.
  local secret=
  if virsh -c qemu:///system version >/dev/null 2>&1; then
    secret=$(cat /proc/sys/kernel/random/uuid)
    printf "<secret ephemeral='no' private='yes'><uuid>%s</uuid><usage type='ceph'><name>vantrel-testbed %s</name></usage></secret>\n" \
      "$secret" "$secret" > "$d/secret.xml"
    virsh -c qemu:///system secret-define "$d/secret.xml" >/dev/null || return 1
    echo "virsh -c qemu:///system secret-undefine $secret" >> "$TESTBED_DIR/cleanup"
    ( umask 077; ceph-authtool -p -n client.admin "$d/admin.keyring" > "$d/admin.key" ) || return 1
    virsh -c qemu:///system secret-set-value --secret "$secret" --file "$d/admin.key" >/dev/null || return 1
    rm -f "$d/admin.key"
  fi

  cat >> "$TESTBED_DIR/vantrel.toml" <<TOML

[ceph]
conf = "$conf"
pools = ["rbd"]
monitor_port = $p1
TOML
  cat >> "$TESTBED_DIR/testbed.env" <<ENV
CEPH_CONF='$conf'
CEPH_MON_ADDR='$mon_addr'
CEPH_MON_HOST='127.0.0.1'
CEPH_MON_PORT_V1='$p1'
CEPH_SECRET_UUID='$secret'
ENV
}
