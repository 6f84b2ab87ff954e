// varnock-forwarder: seeds a forward state file from an existing THORDATA archive.
#include <iostream>

#include "forwarder/forwarder_cli.h"

int main(int argc, char** argv) { return varnock::_main(argc, argv, std::cout, std::cerr); }
