// varnock-sign: signs a release build for the Linux self-update, or prints the public key that a
// build must carry to accept what a key signs.
#include <CLI/CLI.hpp>
#include <iostream>

#include "sign/sign.h"

// Parses the command line, then either prints the key's public half as hex or signs one file,
// writing the result to --output or back over the input. Usage errors exit with 2, errors reported
// by the signing helpers exit with 1, and success exits with 0.
int main(int argc, char** argv) {
  CLI::App app{
      "Signs a Varnock release for self-update (Ed25519, appended), or prints the public key to "
      "build with (-DVARNOCK_UPDATE_PUBLISHER=...)."};
  std::string key;
  std::string file;
  std::string output;
  bool print_public = false;
  bool manifest = false;
  app.add_option("--key", key, "Ed25519 key in PEM form (private to sign; either to print)")
      ->required();
  app.add_flag("--print-public-key", print_public,
               "print the key's public half as 64 hex digits and exit");
  app.add_flag("--manifest", manifest, "the file is a release manifest, not a program");
  app.add_option("--output,-o", output, "where to write the signed file (default: in place)");
  app.add_option("file", file, "the executable to sign");
  try {
    app.parse(argc, argv);
    // The positional file is optional to the parser so that --print-public-key can run alone, so
    // signing without a file is raised here as a usage error.
    if (!print_public && file.empty()) throw CLI::RequiredError("file");
  } catch (const CLI::CallForHelp& e) {
    // A help request is answered by the parser's own exit handling, not by the usage text below.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: varnock-sign --key KEY.pem [--manifest] [--output OUT] FILE\n"
                 "       varnock-sign --key KEY.pem --print-public-key\n"
              << "error: " << e.what() << std::endl;
    return 2;
  }
  if (print_public) {
    std::string error;
    const std::string hex = varnock::sign::public_key_hex(key, error);
    // An empty result marks failure, with the reason left in error.
    if (hex.empty()) {
      std::cerr << "varnock-sign: " << error << std::endl;
      return 1;
    }
    std::cout << hex << std::endl;
    return 0;
  }
  // Without --output, target names the input itself, so the file is signed in place.
  const std::string& target = output.empty() ? file : output;
  // Each helper returns an error message, and an empty one means the signature was written.
  const std::string error = manifest ? varnock::sign::sign_manifest(file, key, target)
                                     : varnock::sign::sign_file(file, key, target);
  if (!error.empty()) {
    std::cerr << "varnock-sign: " << error << std::endl;
    return 1;
  }
  std::cout << "signed " << (output.empty() ? file : output) << std::endl;
  return 0;
}
