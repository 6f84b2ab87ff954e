#include "forwarder/forwarder_cli.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "forwarder/forward_state.h"
#include "forwarder/seeding.h"

namespace varnock {
namespace {

constexpr const char* kProgram = "varnock-forwarder";
constexpr const char* kUsage =
    "usage: varnock-forwarder [-h] [--seed-state] --thordata THORDATA --state STATE "
    "[--max-age-days MAX_AGE_DAYS]";

int usage_error(std::ostream& err, const std::string& message) {
  err << kUsage << "\n" << kProgram << ": error: " << message << "\n";
  err.flush();
  return 2;
}

}  // namespace

int _main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Varnock \xE2\x80\x94 QMR event forwarder utilities", kProgram};
  bool seed_state = false;
  std::string thordata;
  std::string state_path;
  int64_t max_age_days = 365;
  app.add_flag("--seed-state", seed_state,
               "Mark every event binary in --thordata as already-forwarded (without POSTing).  "
               "Use this BEFORE enabling qmr_forward on a machine with a large historical "
               "archive.");
  app.add_option("--thordata", thordata, "Path to the THORDATA root folder.")
      ->required()
      ->type_name("THORDATA")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--state", state_path, "Path to the JSON state file.  Will be created if missing.")
      ->required()
      ->type_name("STATE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--max-age-days", max_age_days,
                 "Only seed files newer than this many days (default 365).")
      ->type_name("MAX_AGE_DAYS")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(err, e.what());
  }

  if (!seed_state) return usage_error(err, "specify --seed-state (no other modes supported yet)");

  out << "[seed] thordata = " << thordata << "\n";
  out << "[seed] state    = " << state_path << "\n";
  out << "[seed] max_age  = " << max_age_days << " days\n";
  out.flush();

  ForwardState store(state_path);
  out << "[seed] state currently has " << store.count() << " entries\n";
  out.flush();
  seed_state_from_folder(thordata, store, max_age_days, [&out](const std::string& line) {
    out << line << "\n";
    out.flush();
  });
  out << "[seed] state now has " << store.count() << " entries\n";
  out.flush();
  return 0;
}

}  // namespace varnock
