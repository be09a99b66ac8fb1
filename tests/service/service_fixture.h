// Running the preset and rating service in tests: a fresh database of either
// kind (an SQLite file in a temporary folder, or a new database in the
// private PostgreSQL cluster that CTest starts), the service in this process
// on a loopback port, and the service's executable as a child process.
#pragma once

#include "service/server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fendrel::testing {

// The address of the private PostgreSQL cluster, when CTest started one.
// Outside CTest: nullopt. Under CTest without a cluster: the test fails.
std::optional<std::string> pg_cluster_url();

// A fresh, empty database of kind "sqlite" or "postgres", dropped afterwards.
class FreshDatabase {
 public:
  explicit FreshDatabase(const std::string& kind);
  ~FreshDatabase();
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  std::string pg_name_;
};

// A test that runs once on each store: `db` is a fresh database of the
// parameter's kind. Instantiate it with ON_EACH_STORE(Suite).
class OnEachStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres" && !pg_cluster_url())
      GTEST_SKIP() << "no PostgreSQL cluster (run through CTest)";
    db = std::make_unique<FreshDatabase>(GetParam());
  }
  std::unique_ptr<FreshDatabase> db;
};
#define ON_EACH_STORE(Suite)                                                          \
  INSTANTIATE_TEST_SUITE_P(Databases, Suite, ::testing::Values("sqlite", "postgres"), \
                           [](const auto& p) { return p.param; })

// The service in this process on 127.0.0.1, on a port of its own.
class RunningService {
 public:
  RunningService(const std::string& address, service::Options options = {});
  ~RunningService();
  std::string base() const;
  int port() const { return port_; }
  service::Store& store() { return store_; }

 private:
  service::Store store_;
  service::Service service_;
  int port_ = -1;
  std::thread thread_;
};

// The fendrel_service executable as a child process.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};
Child spawn_service(const std::vector<std::string>& args);
// Runs it to the end: exit code and standard output.
std::pair<int, std::string> run_service(const std::vector<std::string>& args);
// `serve` with the given extra options; waits for its "Serving" line and
// gives the base address it serves.
std::pair<Child, std::string> start_serving(const std::string& db,
                                            const std::vector<std::string>& extra = {});
void kill_and_wait(Child& child, int signal);

}  // namespace fendrel::testing
