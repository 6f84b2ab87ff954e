#pragma once
// The seeding tool's command line (varnock-forwarder): parses the options, runs
// seed_state_from_folder against the --state file and prints its lines. Returns the exit status:
// 0 after a run or for help, 2 for a usage error (usage line and error on `err`).
#include <ostream>

namespace varnock {

int _main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace varnock
