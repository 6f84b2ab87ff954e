// varnock-forwarder: seeds a forward state file from an existing THORDATA archive.
#include <iostream>

#include "agent/state_location.h"
#include "forwarder/forwarder_cli.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  varnock::platform::ProgramArguments args(argc, argv);
  return varnock::run_forwarder_cli(args.argc(), args.argv(), std::cout, std::cerr,
                                    varnock::remember_seeded_state);
}
