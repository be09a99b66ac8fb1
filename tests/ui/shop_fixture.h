// What the Shop music window tests and screenshots stand on: the real preset
// and rating service on a loopback port over a fresh SQLite file, and a
// loopback Wikimedia Commons whose replies have the real shape (shop_pages.h),
// with the audio files on a loopback file host.
#pragma once

#include "service/server.h"
#include "service/store.h"
#include "tests/support/service_fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/shop_pages.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace fendrel::testing {

class LocalService {
 public:
  LocalService()
      : store_(service::open_database((dir_ / "service.db").string())),
        service_(store_, relaxed()) {
    store_.migrate();
    port_ = service_.bind("127.0.0.1", 0);
    thread_ = std::thread([this] { service_.run(); });
    while (!service_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalService() {
    service_.stop();
    thread_.join();
  }
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fendrel"; }
  service::Store& store() { return store_; }

 private:
  static service::Options relaxed() {
    service::Options options;
    options.rate_per_address = 0;
    options.rate_per_machine = 0;
    options.threads = 4;
    return options;
  }

  TempDir dir_;
  service::Store store_;
  service::Service service_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace fendrel::testing
