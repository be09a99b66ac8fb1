/*
 * Gives tests throwaway databases and running services, in the test process or as child processes.
 * A RunningService migrates its store, then serves from its own thread until destroyed. Child
 * processes all start through spawn_service, which pipes their standard output back: run_service
 * reads it to the end for a result, while start_serving reads one line for the address and leaves
 * the child running for the caller to end.
 */
#include "tests/service/service_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

extern char** environ;

namespace fendrel::testing {

std::optional<std::string> pg_cluster_url() {
  const char* file = std::getenv("FENDREL_TEST_PG_FILE");
  if (!file) return std::nullopt;
  std::ifstream in(file);
  std::string url;
  std::getline(in, url);
  // An empty file fails the test but still returns an engaged, empty string; only an unset
  // variable gives nullopt.
  if (url.empty()) ADD_FAILURE() << "no PostgreSQL cluster address in " << file;
  return url;
}

FreshDatabase::FreshDatabase(const std::string& kind) {
  if (kind == "sqlite") {
    address_ = (dir_ / "service.db").string();
    return;
  }
  const auto admin = pg_cluster_url();
  if (!admin) throw std::runtime_error("no PostgreSQL cluster");
  static std::atomic<int> counter{0};
  // The process id keeps test processes sharing a cluster apart, the counter the databases within
  // one: process 4711 makes t4711_1, then t4711_2.
  pg_name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  // The name is ours (digits), never outside input.
  service::open_postgres(*admin)->connect()->query("CREATE DATABASE " + pg_name_, {});
  address_ = *admin;
  // The 10 characters of "/postgres?" are swapped, so the options after the question mark carry
  // over.
  address_.replace(address_.find("/postgres?"), 10, "/" + pg_name_ + "?");
}

FreshDatabase::~FreshDatabase() {
  if (pg_name_.empty()) return;
  // An exception leaving a destructor would end the whole test run, so it becomes a test failure.
  try {
    service::open_postgres(*pg_cluster_url())
        ->connect()
        ->query("DROP DATABASE IF EXISTS " + pg_name_ + " WITH (FORCE)", {});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

RunningService::RunningService(const std::string& address, service::Options options)
    : store_(service::open_database(address)), service_(store_, std::move(options)) {
  store_.migrate();
  if (!service_.valid()) throw std::runtime_error("the certificate or key could not be loaded");
  port_ = service_.bind("127.0.0.1", 0);
  if (port_ < 0) throw std::runtime_error("cannot bind");
  // The constructor returns only once the service runs, so tests can call it at once.
  thread_ = std::thread([this] { service_.run(); });
  while (!service_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RunningService::~RunningService() {
  service_.stop();
  thread_.join();
}

std::string RunningService::base() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/fendrel";
}

Child spawn_service(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 loses close-on-exec, so it alone survives into the service.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> all{FENDREL_SERVICE_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  const int rc =
      posix_spawn(&child.pid, FENDREL_SERVICE_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end, reading would never reach end of file.
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("cannot start the service");
  child.out = fds[0];
  return child;
}

std::pair<int, std::string> run_service(const std::vector<std::string>& args) {
  Child child = spawn_service(args);
  std::string out;
  char buffer[4096];
  // Drained before waiting: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(child.out, buffer, sizeof(buffer))) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::pair<Child, std::string> start_serving(const std::string& db,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> args{"serve", "--db", db, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  Child child = spawn_service(args);
  std::string line;
  char c;
  while (read(child.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  const auto at = line.find("http://");
  if (at == std::string::npos) {
    kill_and_wait(child, SIGKILL);
    throw std::runtime_error("the service did not start: " + line);
  }
  std::string base = line.substr(at);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {child, base};
}

void kill_and_wait(Child& child, int signal) {
  // Zero or negative ids would make kill signal whole process groups; the reset below makes a
  // second call harmless.
  if (child.pid <= 0) return;
  kill(child.pid, signal);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (child.out >= 0) close(child.out);
  child = Child{};
}

}  // namespace fendrel::testing
