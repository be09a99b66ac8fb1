// fendrel_service: the maker's preset and rating service, and its
// administrator's commands.
#include "service/server.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

namespace fs = fendrel::service;

namespace {

// Turns one command line into one action on the preset database: prepare it, serve it over HTTP,
// move presets in or out as JSON, or list and change single entries. main() passes the words to
// parse(), which sorts them into an Args; run() then opens the store and takes the branch for the
// command. Bad input and failures travel as exceptions up to main(), which turns them into an exit
// code. Import and export share one JSON shape, read by industries_from() and written through
// industry_json().
constexpr const char* USAGE = R"(Usage: fendrel_service COMMAND [options]

Commands:
  setup                 create or update the database; a new database gets the
                        nine built-in presets as its general list
  serve                 answer the program's calls
  import-presets FILE   add or replace industries and their presets from JSON
  export-presets [FILE] write every industry and its presets as JSON
  assign MACHINE INDUSTRY   give a machine an industry's presets ("" takes it away)
  block KEY | unblock KEY   withdraw a track from every list, or give it back
  reports [--limit N]   list the newest problem reports

Options:
  --db ADDRESS          SQLite file (default fendrel_service.db) or postgresql://...
  --listen HOST         address to serve on (default 127.0.0.1)
  --port N              port (default 8080; 0 picks a free one)
  --prefix PATH         path before the two endpoints (default /fendrel)
  --cert FILE --key FILE    serve HTTPS with this certificate and key
  --threads N           threads for the database work (default: 4 for SQLite,
                        8 for PostgreSQL); connections take no thread of their own
  --rate-address N      calls per minute per client address (default 600; 0: no limit)
  --rate-machine N      calls per minute per machine (default 120; 0: no limit)
  --vote-rate N         votes per hour per client address (default 60; 0: no limit)
  --report-rate N       reports per hour per client address (default 10; 0: no limit)
  --machines-address N  machines that may vote or report from one client address
                        in a day (default 20; 0: no limit)
  --connections-address N   connections open at once per client address
                        (default 64; 0: no limit)
  --connections N       connections open at once in all (default 512; 0: no
                        limit); keep it under the open-file limit (ulimit -n)
  --trust-proxy         take the client address from X-Forwarded-For, for a
                        reverse proxy on this machine (only with a loopback --listen)

Client addresses are counted as they are for IPv4 and per /64 for IPv6. The
votes, reports and machines per address are counted in the database, so they
hold across every process that shares it and survive a restart; the calls per
address and per machine are counted by each process.
GET PREFIX/health answers 200 while the database answers, 503 otherwise.
SIGTERM or SIGINT stops accepting, finishes the calls in hand and exits.
Problem reports: one per machine and track (a later one replaces it), at most
100 per track, kept 90 days.
)";

// Option names are stored without their leading dashes, so "--db x" is looked up as get("db",
// ...). Everything is kept as text; number() converts only when a command asks for the value.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string get(const std::string& name, std::string fallback) const {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
  // The fallback covers an absent option only. A value that is present but unusable throws, so a
  // typing error does not quietly turn into the default.
  int number(const std::string& name, int fallback) const {
    const auto it = options.find(name);
    if (it == options.end()) return fallback;
    try {
      std::size_t used = 0;
      const int value = std::stoi(it->second, &used);
      // stoi stops at the first character it cannot use: "80x" gives 80 with used = 2, but the
      // size is 3, so it falls through to the throw below. Text without digits and values too
      // large for an int make stoi itself throw, and the empty catch leads to the same message.
      if (used == it->second.size()) return value;
    } catch (...) {
    }
    throw std::invalid_argument(fmt::format("--{} needs a whole number", name));
  }
};

Args parse(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // This flag takes no value, so it must be tested before the general "--" branch, which would
    // swallow the next word.
    if (a == "--trust-proxy") {
      args.options["trust-proxy"] = "1";
    } else if (a.starts_with("--")) {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      // The next word is the value even if it starts with dashes, and ++i keeps it from being read
      // again as an argument. A repeated option keeps its last value.
      args.options[a.substr(2)] = argv[++i];
    } else if (args.command.empty()) {
      args.command = a;
    } else {
      // Empty words are kept here, which is how `assign MACHINE ""` delivers an empty industry id.
      args.positional.push_back(a);
    }
  }
  return args;
}

// Checks that the argument was given, not that it has any text. The reference points into args, so
// it is valid only as long as args lives and is unchanged.
const std::string& need(const Args& args, std::size_t i, const char* what) {
  if (args.positional.size() <= i) throw std::invalid_argument(fmt::format("{} is missing", what));
  return args.positional[i];
}

// Uses the same keys that industries_from() reads; a key renamed here must be renamed there too,
// or an exported file no longer imports in full.
fs::Json industry_json(const fs::Industry& i) {
  return fs::Json{{"id", i.id},
                  {"name", i.name},
                  {"notice", i.notice},
                  {"license_allow", i.license_allow},
                  {"presets", i.presets}};
}

// Converts and checks the entire document before returning. The first bad entry throws, so the
// caller never holds a partly checked list.
std::vector<fs::Industry> industries_from(const fs::Json& doc) {
  // The order matters: operator[] on a const Json must not be used with a key that is absent, so
  // contains() has to come before it.
  if (!doc.is_object() || !doc.contains("industries") || !doc["industries"].is_array())
    throw std::invalid_argument("the file must be an object with a list \"industries\"");
  std::vector<fs::Industry> out;
  for (const fs::Json& i : doc["industries"]) {
    if (!i.is_object() || !i.contains("id") || !i["id"].is_string())
      throw std::invalid_argument("every industry needs a text \"id\" (\"\" is the general list)");
    fs::Industry industry;
    industry.id = i["id"].get<std::string>();
    // A missing text counts as empty, while one of another type is an error. The message names the
    // industry, so the id must be set before the first call.
    const auto text = [&](const char* name) {
      if (!i.contains(name)) return std::string();
      if (!i[name].is_string())
        throw std::invalid_argument(
            fmt::format("industry '{}': \"{}\" must be text", industry.id, name));
      return i[name].get<std::string>();
    };
    industry.name = text("name");
    industry.notice = text("notice");
    if (i.contains("license_allow")) industry.license_allow = i["license_allow"];
    if (i.contains("presets")) industry.presets = i["presets"];
    // Runs after both optional keys were copied, so it covers what the file supplied as well as
    // what Industry starts with. The loops below rely on both being arrays.
    if (!industry.license_allow.is_array() || !industry.presets.is_array())
      throw std::invalid_argument("\"license_allow\" and \"presets\" must be lists");
    for (const fs::Json& code : industry.license_allow)
      if (!code.is_string())
        throw std::invalid_argument(fmt::format(
            "industry '{}': every entry of \"license_allow\" must be a licence code as text",
            industry.id));
    for (const fs::Json& p : industry.presets)
      if (auto problem = fs::preset_problem(p)) throw std::invalid_argument(*problem);
    out.push_back(std::move(industry));
  }
  return out;
}

bool is_loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Returns the exit code for a command that succeeded; failures leave by exception. The database is
// opened before the command is looked at, since each branch works on the same store.
int run(const Args& args) {
  const std::string address = args.get("db", "fendrel_service.db");
  fs::Store store(fs::open_database(address));

  if (args.command == "setup" || args.command == "init") {
    store.migrate();
    const fs::Json presets = fs::builtin_presets();
    // The line about the new list is printed only when seed_general() reports true; the closing
    // line is printed either way.
    if (store.seed_general(presets))
      std::cout << "Created the general list with " << presets.size() << " presets.\n";
    std::cout << "The database is ready: " << store.describe() << "\n";
    return 0;
  }
  // The other commands migrate as well, so they do not depend on setup having been run first.
  store.migrate();

  if (args.command == "serve") {
    // Each setting passes its current value as the fallback, so the defaults live in Options and
    // an option left out changes nothing.
    fs::Options options;
    options.prefix = args.get("prefix", options.prefix);
    options.cert_file = args.get("cert", "");
    options.key_file = args.get("key", "");
    options.threads = args.number("threads", options.threads);
    options.rate_per_address = args.number("rate-address", options.rate_per_address);
    options.rate_per_machine = args.number("rate-machine", options.rate_per_machine);
    options.votes_per_hour = args.number("vote-rate", options.votes_per_hour);
    options.reports_per_hour = args.number("report-rate", options.reports_per_hour);
    options.machines_per_day = args.number("machines-address", options.machines_per_day);
    options.connections_per_address =
        args.number("connections-address", options.connections_per_address);
    options.max_connections = args.number("connections", options.max_connections);
    options.trust_proxy = args.has("trust-proxy");
    options.stop_on_signals = true;
    const std::string host = args.get("listen", "127.0.0.1");
    // True when exactly one of the two is given. Both empty means HTTP, both set means HTTPS.
    if (options.cert_file.empty() != options.key_file.empty())
      throw std::invalid_argument("--cert and --key go together");
    // Plain HTTP only behind a reverse proxy on this machine.
    if (options.cert_file.empty() && !is_loopback(host))
      throw std::invalid_argument("plain HTTP is served on loopback only; give --cert and --key");
    // Reachable from outside, any caller could name its own address.
    if (options.trust_proxy && !is_loopback(host))
      throw std::invalid_argument("--trust-proxy goes with a loopback --listen only");
    fs::Service service(store, options);
    if (!service.valid()) throw std::invalid_argument("the certificate or key could not be loaded");
    // The port that bind() returns is the one printed below, so with --port 0 the operator sees
    // the port really in use.
    const int port = service.bind(host, args.number("port", 8080));
    if (port < 0) throw std::runtime_error("cannot listen on " + host);
    // endl flushes, so a script waiting for this line gets it before run() blocks.
    std::cout << fmt::format("Serving {} on {}://{}:{}{}/", store.describe(),
                             options.cert_file.empty() ? "http" : "https", host, port,
                             options.prefix)
              << std::endl;
    service.run();
    return 0;
  }
  if (args.command == "import-presets") {
    std::ifstream in(need(args, 0, "the file"), std::ios::binary);
    if (!in) throw std::invalid_argument("cannot read " + args.positional[0]);
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns parse exceptions off; a syntax error gives a discarded value
    // instead, which is tested next.
    const fs::Json doc = fs::Json::parse(text.str(), nullptr, false);
    if (doc.is_discarded()) throw std::invalid_argument("the file is not valid JSON");
    const auto industries = industries_from(doc);
    store.put_industries(industries);
    std::cout << "Imported " << industries.size() << " industries.\n";
    return 0;
  }
  if (args.command == "export-presets") {
    // Starting from an empty array makes an empty store export a list that import still accepts.
    fs::Json doc = {{"industries", fs::Json::array()}};
    for (const auto& i : store.industries()) doc["industries"].push_back(industry_json(i));
    // The text is complete before the output file is opened, since opening truncates it: if dump()
    // throws on invalid UTF-8, an existing file keeps its content.
    const std::string text = doc.dump(2, ' ', false) + "\n";
    if (args.positional.empty()) {
      std::cout << text;
    } else {
      std::ofstream out(args.positional[0], std::ios::binary | std::ios::trunc);
      out << text;
      // Flushing here brings out write errors that the destructor would swallow. A file that could
      // not be opened ends here too, as the stream is already in a failed state.
      if (!out.flush()) throw std::runtime_error("cannot write " + args.positional[0]);
    }
    return 0;
  }
  if (args.command == "assign") {
    const std::string& machine = need(args, 0, "the machine id");
    const std::string& industry = need(args, 1, "the industry id");
    if (!store.assign(machine, industry))
      throw std::invalid_argument("no industry with the id '" + industry + "'");
    std::cout << (industry.empty() ? "Unassigned.\n" : "Assigned.\n");
    return 0;
  }
  if (args.command == "block" || args.command == "unblock") {
    store.set_blocked(need(args, 0, "the track key"), args.command == "block");
    std::cout << (args.command == "block" ? "Blocked.\n" : "Unblocked.\n");
    return 0;
  }
  if (args.command == "reports") {
    // Each report becomes one line, because the compact form escapes line breaks within the texts.
    // Invalid UTF-8 is replaced rather than thrown on, so one odd report does not cut the list
    // short.
    for (const auto& r : store.reports(args.number("limit", 50)))
      std::cout << fs::Json{{"id", r.id},         {"at", r.at},         {"key", r.key},
                            {"reason", r.reason}, {"detail", r.detail}, {"meta", r.meta}}
                       .dump(-1, ' ', false, fs::Json::error_handler_t::replace)
                << "\n";
    return 0;
  }
  // Reached only when no branch above has returned.
  throw std::invalid_argument(args.command.empty() ? "no command given"
                                                   : "unknown command '" + args.command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only if it exists. Help that was asked for exits
  // with 0, a bare call with 2.
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "help") {
    std::cout << USAGE;
    return argc < 2 ? 2 : 0;
  }
  // parse() runs inside the try as well, so a missing option value is reported like any other
  // usage error.
  try {
    return run(parse(argc, argv));
  } catch (const std::invalid_argument& e) {
    // This handler must stand before the one for std::exception, its base class, which would
    // otherwise catch everything. Wrong usage prints the help and exits with 2; other failures,
    // such as a port that cannot be opened, print only their message and exit with 1.
    std::cerr << "fendrel_service: " << e.what() << "\n\n" << USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "fendrel_service: " << e.what() << "\n";
    return 1;
  }
}
