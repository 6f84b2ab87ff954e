// varnock-devserver: the reference server for demos and end-to-end tests. The first line on
// standard output is "listening on http://HOST:PORT"; SIGINT or SIGTERM end it cleanly.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <thread>

#include "devserver/server.h"
#include "platform/platform.h"

namespace {

// Set by the signal handler and polled by main's wait loop; sig_atomic_t keeps a write from inside
// a handler well-defined.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using varnock::devserver::FaultScope;
  varnock::devserver::DevServerOptions options;
  // Set before the options are declared, so capture_default_str can show this folder as the
  // default of --data.
  options.data_dir = "varnock-devserver-data";
  CLI::App app{"Reference server for Varnock: heartbeat backend and event-import server."};
  app.add_option("--host", options.host, "address to listen on (default 127.0.0.1)");
  // With 0, bind() asks for any free port and returns its number, and that number is what gets
  // printed.
  app.add_option("--port", options.port, "port; 0 picks a free one (default 0)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--data", options.data_dir, "folder for received files and state")
      ->capture_default_str();
  app.add_flag("--update-available", options.update_available,
               "answer heartbeats with {\"update_available\": true}");
  app.add_option("--updates", options.updates_dir,
                 "folder whose version.txt, program files (varnock.exe, varnock-linux-x86_64) "
                 "and releases.json publish a release");
  app.add_option("--fail-status", options.fail_status,
                 "answer faulted requests with this HTTP status")
      ->check(CLI::Range(100, 599));
  app.add_flag("--close-without-reply", options.close_without_reply,
               "read faulted requests, then close the connection without a reply");
  app.add_flag("--never-answer", options.never_answer,
               "read faulted requests, then keep the connection open without answering");
  app.add_flag("--trickle", options.trickle, "answer faulted requests one byte a second");
  app.add_option("--delay", options.delay_seconds,
                 "seconds to wait before answering faulted "
                 "requests")
      ->check(CLI::NonNegativeNumber);
  // Names accepted by --fault-on, matched without regard to case and turned into FaultScope
  // values.
  const std::map<std::string, FaultScope> scopes{
      {"imports", FaultScope::Imports}, {"heartbeats", FaultScope::Heartbeats},
      {"both", FaultScope::Both},       {"all", FaultScope::All},
      {"updates", FaultScope::Updates}, {"downloads", FaultScope::Downloads}};
  app.add_option("--fault-on", options.fault_scope,
                 "which endpoints the faults apply to: imports, heartbeats, both (the two POST "
                 "routes), all (those and GET /health), updates (every update route) or "
                 "downloads (the published program files); default imports")
      ->transform(CLI::CheckedTransformer(scopes, CLI::ignore_case));
  app.add_option("--date-offset", options.date_offset_seconds,
                 "seconds added to the time every answer's Date header gives (negative: the "
                 "server's clock behind), to try an agent whose clock is off");
  bool summary = false;
  app.add_flag("--summary", summary,
               "print what the --data folder holds from earlier runs and exit");
  try {
    // CLI11 parses the argc/argv pair that ProgramArguments provides, not the raw parameters of
    // main.
    varnock::platform::ProgramArguments args(argc, argv);
    app.parse(args.argc(), args.argv());
  } catch (const CLI::CallForHelp& e) {
    // --help prints the usage and leaves through CLI11's own exit code.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: varnock-devserver [--host H] [--port N] [--data DIR] "
                 "[--update-available] [--updates DIR] [--fail-status CODE] "
                 "[--close-without-reply] [--never-answer] [--trickle] "
                 "[--delay SECONDS] [--fault-on imports|heartbeats|both|all|updates|downloads] "
                 "[--date-offset SECONDS] [--summary]\n"
              << "error: " << e.what() << std::endl;
    // Status 2 marks a command-line error, apart from status 1 for failures at run time below.
    return 2;
  }

  try {
    // --summary only reads the data folder and prints it; no server is created.
    if (summary) {
      std::cout << varnock::devserver::render_summary(
          varnock::devserver::DevStore(options.data_dir));
      return 0;
    }
    varnock::devserver::DevServer server(options);
    // bind() returns the port it actually bound, so --port 0 still reports a real number; zero or
    // less means binding failed.
    const int port = server.bind();
    if (port <= 0) {
      std::cerr << "cannot listen on " << options.host << ":" << options.port << std::endl;
      return 1;
    }
    // Printed only after a successful bind, so a caller that asked for port 0 learns the chosen
    // port from this line.
    std::cout << "listening on http://" << options.host << ":" << port << std::endl;
    // Handlers are installed only after binding; a signal before this point ends the process the
    // default way.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::atomic<bool> done{false};
    // The accept loop runs on its own thread so the main thread can watch g_stop; done records
    // that run() returned by itself.
    std::thread serve([&] {
      server.run();
      done = true;
    });
    while (!g_stop && !done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // stop() only takes effect once the accept loop runs.
    while (!done && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Skipped when run() already returned on its own; otherwise stop() ends the loop, and join
    // then waits for the thread.
    if (!done) server.stop();
    serve.join();
  } catch (const std::exception& e) {
    // Exceptions from the store, the server or the summary end the program with status 1.
    std::cerr << "varnock-devserver: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
