#pragma once
// The seeding tool's command line (varnock-forwarder): parses the options, runs
// seed_state_from_folder against the --state file and prints its lines. Returns the exit status:
// 0 after a run or for help, 1 when the state cannot be used or saved, 2 for a usage error
// (usage line and error on `err`).
#include <functional>
#include <ostream>
#include <string>

namespace varnock {

// Called with the state's path after a successful seeding run; returns a line to print.
using AfterSeed = std::function<std::string(const std::string& state_path)>;

int run_forwarder_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                      const AfterSeed& after_seed = {});

}  // namespace varnock
