#pragma once
// Agent settings.
//
// Read once at start-up from a TOML file: /etc/vantrel/vantrel.toml, or the
// file named by the environment variable VANTREL_CONFIG. A missing file means
// every default; a malformed file, a value of the wrong type or an unknown
// key is an error that names the file, the line and the key.
//
// Every field is described once in settings.cpp (its TOML key and its
// member); adding a setting means adding the member here and one line there.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace vantrel {

struct Settings {
    // HTTP API
    std::string listen = ":2233";
    int64_t http_io_threads = 0;           // threads that accept, read and write; 0: one per core
    int64_t http_max_workers = 64;         // handler pool: handlers that may block, running at once
    int64_t http_handler_queue = 1024;     // requests waiting for a handler worker (beyond: 503)
    int64_t http_max_connections = 1024;   // open connections; beyond, an idle one is closed or the new one refused
    int64_t http_max_connections_per_source = 64;  // open connections of one source address (not the bound platform's)
    int64_t http_platform_reserved_connections = 64;  // of max_connections, kept for the bound platform address
    int64_t http_header_limit = 16384;     // bytes of request line and header fields (larger: 431)
    int64_t http_max_header_fields = 100;  // header fields of one request (more: 431)
    int64_t http_body_limit = 8 * 1024 * 1024;  // bytes of a body, any framing (larger: 413)
    int64_t http_request_timeout = 30;          // seconds from a request's first byte to its last
    int64_t http_keepalive_timeout = 5;         // seconds an idle kept-alive connection is held
    int64_t shutdown_grace = 5;                 // seconds given to in-flight requests

    // Background tasks (creations, deletions, disk work, power batches, ...)
    int64_t tasks_workers = 64;  // tasks running at once
    int64_t tasks_queue = 4096;  // tasks accepted and not yet running (beyond: refused)

    // External programs
    int64_t process_output_limit = 8 * 1024 * 1024;  // bytes of output kept per program run

    // Guest network configurations: addresses one request may expand to
    // from its IP ranges.
    int64_t network_max_addresses = 4096;

    // SDN controller (the REST interface the flow entries are posted to)
    std::string sdn_controller_url = "http://127.0.0.1:8080";
    int64_t sdn_request_timeout = 60;  // seconds per controller request (connect, send, reply)
    int64_t sdn_post_window = 8;       // posts of one NIC's entries in flight at once
    int64_t sdn_reconcile_interval = 60;  // seconds between passes over every switch (0: no reconciliation)
    int64_t sdn_switch_poll = 2;          // seconds between reads of the controller's switch list (0: none)

    // Node identity and local state
    std::string credential_file = "/home/Vantrel-Agent/Node_info";
    std::string database_file = "/var/lib/vantrel/vantrel-network.db";
    std::string node_id = "Vantrel-Node-01";

    // Disk tools and the cloud-init seed
    std::string disk_qemu_img = "qemu-img";
    std::string disk_rbd = "rbd";
    int64_t disk_tool_timeout = 7200;  // seconds one qemu-img or rbd run may take
    std::string seed_genisoimage = "genisoimage";
    int64_t seed_tool_timeout = 300;  // seconds one genisoimage run may take

    // Ceph cluster of the RBD disks, given to every Ceph client the agent runs
    std::string ceph_conf = "/etc/ceph/ceph.conf";  // empty: the client's own search
    std::string ceph_user;                          // without "client."; empty: the client's default
    std::string ceph_keyring;                       // empty: the one the configuration names
    std::vector<std::string> ceph_pools;            // pools whose images may be made or removed; empty: any
    int64_t ceph_monitor_port = 6789;               // monitors' port in guests' RBD disk elements

    // Open vSwitch tools and the run directory (database and switch sockets)
    std::string ovs_vsctl = "ovs-vsctl";
    std::string ovs_ofctl = "ovs-ofctl";
    std::string ovs_rundir = "/var/run/openvswitch";
    int64_t ovs_tool_timeout = 60;  // seconds one ovs-vsctl or ovs-ofctl run may take

    // Host uplink bridges and the guests' NIC and meter operations
    std::string net_scripts_dir = "/etc/sysconfig/network-scripts";  // ifcfg-<name> files
    std::string ovs_controller_target = "tcp:127.0.0.1:6653";  // OpenFlow controller of new bridges
    std::string ovs_datapath_type;   // datapath type of new bridges; empty: OVS's default
    int64_t ovs_switch_wait = 15;    // seconds a new bridge may take to reach the controller
    std::string net_ip = "ip";
    std::string net_ifup = "ifup";
    int64_t net_meter_wait = 3;        // seconds a meter change may take to show in the switch
    int64_t net_nic_port_wait = 10;    // seconds a hot-added NIC's tap may take to show on Ovs-Br
    int64_t net_nic_detach_wait = 20;  // seconds a running guest may take to let a removed NIC go

    // Time-series store
    std::string influx_url = "http://127.0.0.1:8086";
    std::string influx_token;  // no default: must be configured
    std::string influx_org = "ZYN";
    std::string influx_node_bucket = "NodeStatus";
    std::string influx_vm_bucket = "VmStatus";
    int64_t influx_peer_port = 8086;    // the time-series server of a peer host (plain HTTP)
    int64_t metrics_vm_interval = 600;  // seconds between two cycles of each guest collector

    // Security groups. Whether the packet filter prints every verdict into
    // the kernel trace buffer; fixed when the filter is loaded at start-up.
    // The print is the dearest step of a guarded packet: about 150-180 ns
    // each, against about 40 ns for the whole cached-flow decision without
    // it (bench/secgroup/run), and it fills the host-wide trace buffer.
    bool secgroup_trace = true;

    // Hypervisor (libvirt) and the domain documents the agent writes
    std::string libvirt_uri = "qemu:///system";
    std::string libvirt_known_hosts;  // peer host keys; empty: libvirt's default store
    std::string libvirt_virt_type = "kvm";
    std::string libvirt_machine = "pc-i440fx-rhel7.6.0";
    std::string libvirt_cpu_mode = "host-passthrough";
    std::string libvirt_nic_driver = "vhost";  // NIC backend driver; empty: no driver element
    std::string vm_guest_dir = "/image/kvm";   // per-guest directories <dir>/<guest>/config
    // Directories of shared files (images, ISOs), separated by ":". Guest
    // deletion never removes one of them, the guest root or a directory above.
    std::string vm_shared_dirs = "/image:/tmp/image_downloads";

    // Local storage: every host path a request names (disk files, backing
    // templates, and later images, ISO media and backups) must lie strictly
    // inside one of these directories; the guest root (vm.guest_dir) always
    // counts as one. Images, ISO media and backups of the platform live
    // under /image. The Ceph staging directory (/tmp/image_downloads) is no
    // root: no request names a file there, and its parent is world-writable.
    std::vector<std::string> storage_local_roots = {"/image"};

    // Guest devices: seconds a live disk detach waits for the guest to let
    // the device go; seconds one disk resize may take.
    int64_t vm_detach_wait = 30;
    int64_t disk_resize_deadline = 1800;

    // Migration to a peer host: seconds for the whole task, for the worker
    // after an abort, for a cold move's guest shutdown; the peer agent's port.
    int64_t migrate_deadline = 2700;
    int64_t migrate_abort_wait = 10;
    int64_t migrate_shutdown_wait = 30;
    int64_t migrate_peer_agent_port = 2233;

    // Console proxy (websockify, WSS) and its tokens. The address browsers
    // reach this host's proxy at has no default; the proxy listens on
    // console.listen (empty: that address), never on every address.
    std::string console_address;
    std::string console_listen;
    int64_t console_port = 6443;
    std::string console_websockify = "websockify";
    std::string console_cert = "/etc/websockify/ssl/websockify.crt";
    std::string console_key = "/etc/websockify/ssl/websockify.key";
    std::string console_token_file = "/etc/websockify-tokens.txt";  // secret: written 0600
    std::string console_vnc_host = "localhost";  // where the proxy reaches the guests' VNC ports
    std::string console_log_file;                // websockify's output (0600; it names tokens); empty: discarded
    int64_t console_token_lifetime = 1800;       // seconds
    int64_t console_cleanup_interval = 60;       // seconds between two expired-token clean-ups

    // Snapshots: virsh against libvirt.uri, the limits of its runs, and where
    // a rollback writes its private rewritten description
    std::string snapshot_virsh = "virsh";
    int64_t snapshot_virsh_timeout = 600;        // seconds one ordinary virsh command may take
    int64_t snapshot_block_job_timeout = 7200;   // seconds a block pull or commit may take, then aborted
    std::string snapshot_temp_dir = "/tmp";

    // Image store: the host's aria2 daemon (JSON-RPC endpoint and its RPC
    // secret, which has no default and is never logged), the port of an
    // image server named by a bare host, the staging directory of Ceph
    // downloads, a download's deadline and the status poll period (seconds),
    // and the time-out of one RPC call (seconds).
    std::string image_aria2_url = "http://127.0.0.1:6800/jsonrpc";
    std::string image_aria2_secret;
    int64_t image_aria2_timeout = 10;
    int64_t image_server_port = 4432;
    std::string image_staging_dir = "/tmp/image_downloads";
    int64_t image_download_deadline = 7200;
    int64_t image_poll_interval = 2;
    // Disk backup and restore: the deadlines of a backup and of a restore
    // (seconds), the period of a backup's progress reads (seconds), the
    // bandwidth limit of a local block copy (bytes per second; 0: none given),
    // the owner ("user:group") of a restored local disk and the program that
    // copies a local backup.
    int64_t backup_deadline = 2700;
    int64_t restore_deadline = 1800;
    int64_t backup_poll_interval = 3;
    int64_t backup_copy_bandwidth = 0;
    std::string restore_owner = "qemu:qemu";
    std::string restore_copy_program = "cp";
    // Guest agent: seconds the hypervisor waits for an answer to a request
    // the agent makes of a guest's agent (a password change) before failing it
    int64_t guest_agent_timeout_seconds = 30;

    // The host itself: its collector, inventory and self-upgrade
    int64_t metrics_node_interval = 600;  // seconds between two readings of the node collector
    int64_t ceph_timeout = 10;            // seconds the pool inventory waits for the cluster (connect, each command)
    std::string upgrade_dir = "/home/Vantrel-Agent";  // holds the executable "vantrel-server"
    std::vector<std::string> upgrade_restart_command = {"systemctl", "restart", "vantrel-server"};  // argument vector
    int64_t upgrade_download_timeout = 600;         // seconds a whole archive download may take
    int64_t upgrade_max_bytes = 256 * 1024 * 1024;  // bytes of the archive and of the executable in it

    // Peer host access during a migration: seconds an SSH connect (and each
    // wait for the peer's answer) may take; seconds the flow hand-over to
    // the peer's agent may take. The peer's host keys are
    // libvirt.known_hosts.
    int64_t peer_ssh_timeout = 10;
    int64_t peer_api_timeout = 10;

    bool operator==(const Settings&) const = default;
};

// The dotted TOML key of every setting, in the order of the settings table.
std::vector<std::string> SettingKeys();

// Path of the settings file: VANTREL_CONFIG when set and non-empty, else the
// system path.
std::string SettingsPath();

// Reads `path`. A missing file yields the defaults.
Result<Settings> LoadSettings(const std::string& path);

// Parses settings from text; `source_name` is used in error texts.
Result<Settings> ParseSettings(std::string_view text, const std::string& source_name);

}  // namespace vantrel
