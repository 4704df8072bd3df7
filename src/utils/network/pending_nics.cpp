/*
 * Stores NICs as rows of pending_nic_flows, reads them back in order of saving, and deletes them
 * by NIC name or by guest. The address list is kept as JSON text in one column, so the save and
 * the read must agree on that form. Each function runs a single statement and hands a database
 * error to its caller.
 */
#include "utils/network/pending_nics.h"

#include <chrono>

#include <nlohmann/json.hpp>

namespace vantrel::utils {

Status SavePendingNic(db::Database& db, const PendingNic& nic) {
    const std::string addresses = nlohmann::json(nic.addresses).dump();
    // The save time is written anew on each call, so a NIC saved again moves behind the others in
    // the order GetPendingNics returns.
    auto r = db.Exec(
        "INSERT OR REPLACE INTO pending_nic_flows (net_name, kvm_id, mac, addresses, uplink, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {nic.netName, nic.kvmId, nic.mac, addresses, nic.uplink, std::chrono::system_clock::now()});
    if (!r) return Fail(r.error());
    return {};
}

Result<std::vector<PendingNic>> GetPendingNics(db::Database& db) {
    auto rows = db.Query(
        "SELECT net_name, kvm_id, mac, addresses, uplink FROM pending_nic_flows ORDER BY created_at, net_name");
    if (!rows) return Fail(rows.error());
    std::vector<PendingNic> out;
    for (const auto& row : *rows) {
        PendingNic nic;
        std::string addresses;
        db::RowReader in(row);
        in("net_name", nic.netName)("kvm_id", nic.kvmId)("mac", nic.mac)("addresses", addresses)("uplink", nic.uplink);
        if (!in.status()) return Fail(in.status().error());
        // Parsing without exceptions turns bad text into a discarded value, which is not an array:
        // the NIC keeps an empty list and the remaining rows are still read.
        auto list = nlohmann::json::parse(addresses, nullptr, false);
        if (list.is_array())
            for (const auto& a : list)
                if (a.is_string()) nic.addresses.push_back(a.get<std::string>());
        out.push_back(std::move(nic));
    }
    return out;
}

Status DeletePendingNic(db::Database& db, const std::string& netName) {
    auto r = db.Exec("DELETE FROM pending_nic_flows WHERE net_name = ?", {netName});
    if (!r) return Fail(r.error());
    return {};
}

Status DeletePendingNicsOfGuest(db::Database& db, uint64_t kvmId) {
    auto r = db.Exec("DELETE FROM pending_nic_flows WHERE kvm_id = ?", {kvmId});
    if (!r) return Fail(r.error());
    return {};
}

}  // namespace vantrel::utils
