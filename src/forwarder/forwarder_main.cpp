// varnock-forwarder: seeds a forward state file from an existing THORDATA archive.
#include <iostream>

#include "agent/config.h"
#include "agent/run_values.h"
#include "core/paths.h"
#include "forwarder/forwarder_cli.h"
#include "forwarder/state_location.h"
#include "platform/platform.h"

namespace {

// Where the agent keeps its states comes from its own settings, read as it reads them.
std::string remember_for_the_agent(const std::string& state_path) {
  try {
    const std::string folder = varnock::config_folder(varnock::ConfigReader::Agent);
    const varnock::RunValues run = varnock::compute_run_values(
        varnock::load_config(varnock::join_path(folder, "config.json")), folder);
    return varnock::remember_seeded_state(state_path, folder, run.primary_state_path,
                                          run.mirror_state_path);
  } catch (const std::exception& e) {
    return std::string("[seed] note: the agent's settings could not be read (") + e.what() +
           "); where this state lies is not recorded";
  }
}

}  // namespace

int main(int argc, char** argv) {
  varnock::platform::ProgramArguments args(argc, argv);
  return varnock::run_forwarder_cli(args.argc(), args.argv(), std::cout, std::cerr,
                                    remember_for_the_agent);
}
