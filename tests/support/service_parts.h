#pragma once
// The long-lived objects the agent builds at start-up, built here for a
// test with stand-ins for the companions: a hypervisor at a chosen URI
// (libvirt's test driver in unit tests), the guests' directories under a
// chosen root, disk tools with chosen storage roots (the guest root always
// among them) that ask that hypervisor which disks its guests use, a seed
// builder, a controller stand-in for the flows and a time-series stand-in,
// the task registry without its clean-up loop, and the network service and
// time-series store over them. Every member is public: a test reaches into
// any of them, and builds its VmService from Deps() with options of its own.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../support/fake_controller.h"
#include "../support/temp_dir.h"
#include "service/general_service.h"
#include "service/influx_service.h"
#include "service/network_service.h"
#include "service/vm_service.h"
#include "utils/db/init.h"
#include "utils/disk/disk_tools.h"
#include "utils/disk/hypervisor_disks.h"
#include "utils/guest/guest_layout.h"
#include "utils/influx/client.h"
#include "utils/libvirt/connection.h"
#include "utils/network/ryu_client.h"
#include "utils/seed/cloud_init.h"

namespace vantrel::test {

struct ServicePartsConfig {
    std::string hypervisorUri = "test:///default";
    std::string guestRoot = "/nonexistent/vantrel-test/guests";
    std::vector<std::string> storageRoots{};  // besides the guest root
    disk::DiskPrograms programs{};
    seed::SeedOptions seed{};
    service::GeneralService::Options general{.startCleanupLoop = false};
};

class ServiceParts {
public:
    explicit ServiceParts(ServicePartsConfig config = {})
        : hypervisor({config.hypervisorUri, ""}),
          layout(config.guestRoot),
          disks(config.programs, disk::StorageRoots(config.storageRoots).With(layout.Root()),
                [this] { return disk::ListHypervisorGuestDisks(hypervisor); }),
          seeds(layout, config.seed),
          db(openDatabase(dir.file("net.db"))),
          network(db, std::make_shared<utils::RyuClient>(controller.url(), std::chrono::seconds(5)), hypervisor, seeds),
          influxClient(openInflux(timeSeries.url())),
          influx(influxClient, {}),
          general(disks, config.general) {}

    service::VmService::Dependencies Deps() { return Deps(influx); }
    // The same with another time-series store (a real server).
    service::VmService::Dependencies Deps(service::InfluxStore& store) {
        return {.general = general,
                .hypervisor = hypervisor,
                .layout = layout,
                .disks = disks,
                .seeds = seeds,
                .network = network,
                .influx = store};
    }

    TempDir dir;                // the database file
    FakeController controller;  // the SDN controller's REST interface
    FakeController timeSeries;  // the time-series server (answers every write)
    libvirt::Hypervisor hypervisor;
    guest::GuestLayout layout;
    disk::DiskTools disks;
    seed::SeedBuilder seeds;
    std::shared_ptr<db::Database> db;
    service::NetworkService network;
    std::shared_ptr<influx::Client> influxClient;
    service::InfluxStore influx;
    service::GeneralService general;

private:
    [[noreturn]] static void fail(const std::string& what) {
        std::fprintf(stderr, "service parts: %s\n", what.c_str());
        std::abort();
    }
    static std::shared_ptr<db::Database> openDatabase(const std::string& path) {
        auto d = db::InitDB(path);
        if (!d) fail(d.error().text());
        return *d;
    }
    static std::shared_ptr<influx::Client> openInflux(const std::string& url) {
        auto c = influx::Client::Create(url, "test-token");
        if (!c) fail(c.error().text());
        return *c;
    }
};

}  // namespace vantrel::test
