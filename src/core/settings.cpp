/*
 * Turns TOML text into a Settings value, driven by one table that pairs a dotted key with a
 * pointer to the member it fills. LoadSettings reads the file and hands its text to ParseSettings,
 * which parses it and walks the resulting tree. The walk builds the dotted path of a leaf, looks
 * it up in the table and stores the value once its type fits. The first failure ends the walk and
 * comes back as an error with source name and line. Only the table outlives a call, and it is
 * constant once built.
 */
#include "core/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>
#include <vector>

#include <toml++/toml.h>

namespace vantrel {
namespace {

using Member =
    std::variant<std::string Settings::*, int64_t Settings::*, bool Settings::*, std::vector<std::string> Settings::*>;

// The alternative held by `member` also decides which TOML type the key accepts. A member of a
// further type needs a new alternative in Member and a branch in assign(); without the branch its
// value would be dropped without an error.
struct Field {
    const char* key;  // dotted TOML path
    Member member;
};

// The one description of the settings file.
const std::vector<Field>& fields() {
    // Built on the first call and kept for the life of the program, so pointers to its entries
    // stay valid. Keys must be unique, since a lookup stops at the first match. A key need not
    // mirror its member's name: "http.shutdown_grace" fills shutdown_grace.
    static const std::vector<Field> table = {
        {"listen", &Settings::listen},
        {"http.io_threads", &Settings::http_io_threads},
        {"http.max_workers", &Settings::http_max_workers},
        {"http.handler_queue", &Settings::http_handler_queue},
        {"http.max_connections", &Settings::http_max_connections},
        {"http.max_connections_per_source", &Settings::http_max_connections_per_source},
        {"http.platform_reserved_connections", &Settings::http_platform_reserved_connections},
        {"http.header_limit", &Settings::http_header_limit},
        {"http.max_header_fields", &Settings::http_max_header_fields},
        {"http.body_limit", &Settings::http_body_limit},
        {"http.request_timeout", &Settings::http_request_timeout},
        {"http.keepalive_timeout", &Settings::http_keepalive_timeout},
        {"http.shutdown_grace", &Settings::shutdown_grace},
        {"tasks.workers", &Settings::tasks_workers},
        {"tasks.queue", &Settings::tasks_queue},
        {"process.output_limit", &Settings::process_output_limit},
        {"network.max_addresses", &Settings::network_max_addresses},
        {"sdn.controller_url", &Settings::sdn_controller_url},
        {"sdn.request_timeout", &Settings::sdn_request_timeout},
        {"sdn.post_window", &Settings::sdn_post_window},
        {"sdn.reconcile_interval", &Settings::sdn_reconcile_interval},
        {"sdn.switch_poll", &Settings::sdn_switch_poll},
        {"credential_file", &Settings::credential_file},
        {"database_file", &Settings::database_file},
        {"node_id", &Settings::node_id},
        {"disk.qemu_img", &Settings::disk_qemu_img},
        {"disk.rbd", &Settings::disk_rbd},
        {"disk.tool_timeout", &Settings::disk_tool_timeout},
        {"seed.genisoimage", &Settings::seed_genisoimage},
        {"seed.tool_timeout", &Settings::seed_tool_timeout},
        {"ceph.conf", &Settings::ceph_conf},
        {"ceph.user", &Settings::ceph_user},
        {"ceph.keyring", &Settings::ceph_keyring},
        {"ceph.pools", &Settings::ceph_pools},
        {"ceph.monitor_port", &Settings::ceph_monitor_port},
        {"ovs.vsctl", &Settings::ovs_vsctl},
        {"ovs.ofctl", &Settings::ovs_ofctl},
        {"ovs.rundir", &Settings::ovs_rundir},
        {"ovs.tool_timeout", &Settings::ovs_tool_timeout},
        {"net.scripts_dir", &Settings::net_scripts_dir},
        {"ovs.controller_target", &Settings::ovs_controller_target},
        {"ovs.datapath_type", &Settings::ovs_datapath_type},
        {"ovs.switch_wait", &Settings::ovs_switch_wait},
        {"net.ip", &Settings::net_ip},
        {"net.ifup", &Settings::net_ifup},
        {"net.meter_wait", &Settings::net_meter_wait},
        {"net.nic_port_wait", &Settings::net_nic_port_wait},
        {"net.nic_detach_wait", &Settings::net_nic_detach_wait},
        {"influx.url", &Settings::influx_url},
        {"influx.token", &Settings::influx_token},
        {"influx.org", &Settings::influx_org},
        {"influx.node_bucket", &Settings::influx_node_bucket},
        {"influx.vm_bucket", &Settings::influx_vm_bucket},
        {"influx.peer_port", &Settings::influx_peer_port},
        {"metrics.vm_interval", &Settings::metrics_vm_interval},
        {"secgroup.trace", &Settings::secgroup_trace},
        {"libvirt.uri", &Settings::libvirt_uri},
        {"libvirt.known_hosts", &Settings::libvirt_known_hosts},
        {"libvirt.virt_type", &Settings::libvirt_virt_type},
        {"libvirt.machine", &Settings::libvirt_machine},
        {"libvirt.cpu_mode", &Settings::libvirt_cpu_mode},
        {"libvirt.nic_driver", &Settings::libvirt_nic_driver},
        {"vm.guest_dir", &Settings::vm_guest_dir},
        {"vm.shared_dirs", &Settings::vm_shared_dirs},
        {"storage.local_roots", &Settings::storage_local_roots},
        {"vm.detach_wait", &Settings::vm_detach_wait},
        {"disk.resize_deadline", &Settings::disk_resize_deadline},
        {"migrate.deadline", &Settings::migrate_deadline},
        {"migrate.abort_wait", &Settings::migrate_abort_wait},
        {"migrate.shutdown_wait", &Settings::migrate_shutdown_wait},
        {"migrate.peer_agent_port", &Settings::migrate_peer_agent_port},
        {"console.address", &Settings::console_address},
        {"console.listen", &Settings::console_listen},
        {"console.port", &Settings::console_port},
        {"console.websockify", &Settings::console_websockify},
        {"console.cert", &Settings::console_cert},
        {"console.key", &Settings::console_key},
        {"console.token_file", &Settings::console_token_file},
        {"console.vnc_host", &Settings::console_vnc_host},
        {"console.log_file", &Settings::console_log_file},
        {"console.token_lifetime", &Settings::console_token_lifetime},
        {"console.cleanup_interval", &Settings::console_cleanup_interval},
        {"snapshot.virsh", &Settings::snapshot_virsh},
        {"snapshot.virsh_timeout", &Settings::snapshot_virsh_timeout},
        {"snapshot.block_job_timeout", &Settings::snapshot_block_job_timeout},
        {"snapshot.temp_dir", &Settings::snapshot_temp_dir},
        {"image.aria2_url", &Settings::image_aria2_url},
        {"image.aria2_secret", &Settings::image_aria2_secret},
        {"image.aria2_timeout", &Settings::image_aria2_timeout},
        {"image.server_port", &Settings::image_server_port},
        {"image.staging_dir", &Settings::image_staging_dir},
        {"image.download_deadline", &Settings::image_download_deadline},
        {"image.poll_interval", &Settings::image_poll_interval},
        {"backup.deadline", &Settings::backup_deadline},
        {"restore.deadline", &Settings::restore_deadline},
        {"backup.poll_interval", &Settings::backup_poll_interval},
        {"backup.copy_bandwidth", &Settings::backup_copy_bandwidth},
        {"restore.owner", &Settings::restore_owner},
        {"restore.copy_program", &Settings::restore_copy_program},
        {"guest_agent.timeout_seconds", &Settings::guest_agent_timeout_seconds},
        {"metrics.node_interval", &Settings::metrics_node_interval},
        {"ceph.timeout", &Settings::ceph_timeout},
        {"upgrade.dir", &Settings::upgrade_dir},
        {"upgrade.restart_command", &Settings::upgrade_restart_command},
        {"upgrade.download_timeout", &Settings::upgrade_download_timeout},
        {"upgrade.max_bytes", &Settings::upgrade_max_bytes},
        {"peer.ssh_timeout", &Settings::peer_ssh_timeout},
        {"peer.api_timeout", &Settings::peer_api_timeout},
    };
    return table;
}

// Returns a pointer into the static table, or null for an unknown key, which walk() turns into an
// error. The scan is linear; it runs once per value in the file.
const Field* findField(const std::string& key) {
    for (const auto& f : fields())
        if (key == f.key) return &f;
    return nullptr;
}

// Gives "source:line", the line being where the value starts, which for a list is its opening
// bracket.
std::string where(const std::string& source, const toml::node& node) {
    const auto& begin = node.source().begin;
    return fmt::format("{}:{}", source, begin.line);
}

// Tries the member pointer types in turn and stores the value through the one the field holds. The
// type must match exactly: 30 fits an integer member, while "30" and 30.0 are refused. On a
// refusal the member keeps what it had.
Status assign(Settings& s, const Field& field, const toml::node& node, const std::string& key,
              const std::string& source) {
    auto wrongType = [&](const char* want) {
        return Failf("{}: setting \"{}\" must be {}", where(source, node), key, want);
    };
    if (auto* m = std::get_if<std::string Settings::*>(&field.member)) {
        auto v = node.value<std::string>();
        if (!node.is_string() || !v) return wrongType("a string");
        // `m` points at the variant's alternative, which is itself a pointer to member, hence the
        // two dereferences.
        s.*(*m) = *v;
    } else if (auto* m = std::get_if<int64_t Settings::*>(&field.member)) {
        // The node's own type is tested first because value<int64_t>() converts where it can: a
        // float such as 30.0 would otherwise pass as 30. The test also guarantees that the
        // optional dereferenced below holds a value.
        if (!node.is_integer()) return wrongType("an integer");
        s.*(*m) = *node.value<int64_t>();
    } else if (auto* m = std::get_if<bool Settings::*>(&field.member)) {
        if (!node.is_boolean()) return wrongType("a boolean");
        s.*(*m) = *node.value<bool>();
    } else if (auto* m = std::get_if<std::vector<std::string> Settings::*>(&field.member)) {
        const auto* list = node.as_array();
        if (!list) return wrongType("a list of strings");
        // Collected aside so that a bad item halfway through leaves the member untouched.
        std::vector<std::string> values;
        for (const auto& item : *list) {
            auto v = item.value<std::string>();
            if (!item.is_string() || !v) return wrongType("a list of strings");
            values.push_back(*v);
        }
        // Replaces the default list and does not extend it: storage.local_roots = ["/data"] leaves
        // "/image" out, and an empty list clears the setting.
        s.*(*m) = std::move(values);
    }
    return {};
}

// Descends depth first. A toml++ table iterates in key order, so with several mistakes the one
// reported is the first by key, not necessarily the first in the file.
Status walk(Settings& s, const toml::table& table, const std::string& prefix, const std::string& source) {
    for (const auto& [k, node] : table) {
        // The top level has no prefix, which keeps a leading dot out: "listen" stays as it is,
        // while io_threads under [http] becomes "http.io_threads".
        std::string key = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
        // Tables are only descended into, never looked up themselves. A [http] section and a
        // dotted key http.io_threads = 4 both parse to nested tables and so reach the same field.
        if (const auto* sub = node.as_table()) {
            if (auto st = walk(s, *sub, key, source); !st) return st;
            continue;
        }
        const Field* field = findField(key);
        if (!field) return Failf("{}: unknown setting \"{}\"", where(source, node), key);
        if (auto st = assign(s, *field, node, key, source); !st) return st;
    }
    return {};
}

}  // namespace

std::vector<std::string> SettingKeys() {
    std::vector<std::string> keys;
    for (const auto& f : fields()) keys.emplace_back(f.key);
    return keys;
}

std::string SettingsPath() {
    const char* env = std::getenv("VANTREL_CONFIG");
    if (env && *env) return env;
    return "/etc/vantrel/vantrel.toml";
}

// Text with no keys is valid and gives the defaults, since `s` starts with them and only the keys
// present overwrite a member.
Result<Settings> ParseSettings(std::string_view text, const std::string& source_name) {
    Settings s;
    toml::table parsed;
    try {
        // toml::parse reports bad syntax, a key defined twice included, by throwing; the handler
        // turns that into an error value of the same "source:line: text" form as the other
        // failures.
        parsed = toml::parse(text, source_name);
    } catch (const toml::parse_error& err) {
        return Failf("{}:{}: {}", source_name, err.source().begin.line, err.description());
    }
    // By now `s` may be partly filled; returning the error alone keeps a half-applied
    // configuration from the caller.
    if (auto st = walk(s, parsed, "", source_name); !st) return tl::unexpected(st.error());
    return s;
}

Result<Settings> LoadSettings(const std::string& path) {
    std::error_code ec;
    // Must come before the open, which fails alike for a missing and an unreadable file: the first
    // means defaults, the second is an error. The error_code overload keeps the test from
    // throwing.
    if (!std::filesystem::exists(path, ec)) return Settings{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failf("{}: cannot be read", path);
    std::stringstream ss;
    // An empty file inserts nothing and sets the stream's fail bit, but str() still returns "",
    // which parses to the defaults.
    ss << in.rdbuf();
    return ParseSettings(ss.str(), path);
}

}  // namespace vantrel
