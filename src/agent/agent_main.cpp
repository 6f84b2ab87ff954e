// varnock-agent: the agent loop in the foreground of a console, with its own status record.
// Ctrl-C or SIGTERM abandons the run wherever it is and ends the process with status 0; the log is
// appended line by line and state files are replaced atomically, so nothing is left half-written
// (the forward state journals are folded into their files first, unless a pass is under way).
// A configuration that cannot be loaded ends it at once with the reason on standard error and
// status 1.
//
// With --send-held-history it lifts the hold on the history of damaged forward states (their
// events go out at the agent's next pass) and exits: 0, or 1 when a hold could not be lifted.
//
// With --check it runs no loop: it checks the configuration and tries each configured server once
// (--offline: the file alone), prints one line per item and ends with 0 when all pass, 2 when
// some only warn, 1 when any failed.
// --report FILE appends the same lines to FILE as UTF-8 (the installer's setup log), whatever
// the console's code page.
//
// With --diagnostics [FILE] it writes the diagnostics file for support (the check report, the
// masked settings, the log's tail and more; diagnostics/diagnostics_file.h) to FILE, by default a
// dated name in the user's documents folder, says where, and ends with 0 when it was written
// (whatever the check found), 1 when it could not be.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_loop.h"
#include "agent/console.h"
#include "agent/forwarding_phase.h"
#include "check/check.h"
#include "core/paths.h"
#include "core/status_record.h"
#include "core/stop_signal.h"
#include "diagnostics/diagnostics_file.h"
#include "platform/platform.h"

namespace {

std::shared_ptr<varnock::StopSignal> g_stop;

void stop_now() {
  // One call, so no line of the loop lands between the empty line and this one, and none after.
  varnock::console_last_line("\nStopping...");
  // Before the stop is set: once it is, the loop may end the process under a rewrite.
  varnock::fold_forward_journals();
  g_stop->set();
  std::fflush(stdout);
  varnock::platform::end_process(0);
}

int run_check(const std::string& config_path, bool offline, const std::string& report_path) {
  varnock::CheckOptions options;
  options.config_path =
      config_path.empty() ? varnock::config_file(varnock::ConfigReader::Agent) : config_path;
  options.offline = offline;
  const auto items = varnock::check_configuration(options);
  const int code = varnock::check_exit_code(items);
  std::vector<std::string> lines;
  for (const auto& item : items) lines.push_back(varnock::check_line(item));
  lines.push_back(varnock::check_verdict(items));
  for (const auto& line : lines) varnock::console_line(line);
  if (!report_path.empty()) {
    std::ofstream report(varnock::utf8_path(report_path), std::ios::binary | std::ios::app);
    for (const auto& line : lines) report << line << "\r\n";
    report.flush();
    if (!report) {
      std::cerr << "varnock-agent: cannot write the report " << report_path << "\n";
      return 1;
    }
  }
  return code;
}

int run_diagnostics(const std::string& config_path, const std::string& file) {
  varnock::DiagnosticsOptions options;
  options.config_path =
      config_path.empty() ? varnock::config_file(varnock::ConfigReader::Agent) : config_path;
  const std::string path =
      file.empty() ? varnock::default_diagnostics_path(std::chrono::system_clock::now()) : file;
  varnock::console_line("Collecting diagnostics (the check tries each configured server)...");
  const auto saved = varnock::save_diagnostics(path, options);
  if (!saved.written) {
    std::cerr << "varnock-agent: the diagnostics file could not be written: " << saved.error
              << "\n";
    return 1;
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(varnock::utf8_path(saved.path), ec);
  varnock::console_line("Diagnostics written to " +
                        (ec ? saved.path : varnock::path_text(absolute)));
  return 0;
}

int run_loop() {
  g_stop = std::make_shared<varnock::StopSignal>();
  varnock::platform::on_interrupt(stop_now);
  varnock::StatusRecord state;
  varnock::run_watcher(state, g_stop);
  // The loop returns by itself only when it could not start. From a console that must not look
  // like success: say why on standard error and end with status 1.
  // A run stopped by Ctrl-C may end here too, before the handler ends the process with 0: its
  // last cycle's error is no start-up failure.
  if (!g_stop->is_set() && state.get(varnock::kStatusKey) == nlohmann::ordered_json("error")) {
    const auto error = state.get(varnock::kLastErrorKey);
    const std::string text = error && error->is_string() ? error->get<std::string>() : "error";
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  varnock::platform::ProgramArguments args(argc, argv);
  CLI::App app{"Varnock agent: watches the THORDATA folder, sends heartbeats and forwards events.",
               "varnock-agent"};
  bool check = false;
  bool offline = false;
  std::string config_path;
  std::string report_path;
  auto* check_flag = app.add_flag(
      "--check", check,
      "Check the configuration and try each configured server once, then exit: 0 when all pass, "
      "2 when some only warn, 1 when any failed.");
  app.add_flag("--offline", offline, "With --check: check the configuration file only, no server.")
      ->needs(check_flag);
  std::string diagnostics_path;
  auto* diagnostics_option =
      app.add_option("--diagnostics", diagnostics_path,
                     "Write a diagnostics file for support (check report, settings with secrets "
                     "masked, log tail, forward state summary) to FILE, by default "
                     "varnock-diagnostics-YYYYMMDD-HHMMSS.txt in the documents folder, then exit.")
          ->type_name("[FILE]")
          ->expected(0, 1)
          ->excludes(check_flag);
  auto* config_option =
      app.add_option("--config", config_path,
                     "With --check or --diagnostics: the configuration file to use (default: the "
                     "user's config.json).")
          ->type_name("FILE");
  app.add_option("--report", report_path,
                 "With --check: also append the lines to FILE, as UTF-8 with CR LF line ends.")
      ->type_name("FILE")
      ->needs(check_flag);
  bool send_held = false;
  app.add_flag("--send-held-history", send_held,
               "Send the events that a damaged forward state may have recorded, which are held "
               "until this is chosen (or the state is seeded with varnock-forwarder), then exit.")
      ->excludes(check_flag)
      ->excludes(diagnostics_option);
  try {
    app.parse(args.argc(), args.argv());
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.get_name() << ": " << e.what() << "\n" << std::flush;
    // Not 2: with --check that says "warnings only", and a script must not take a typo for it.
    return 1;
  }
  const bool diagnostics = diagnostics_option->count() > 0;
  if (config_option->count() > 0 && !check && !diagnostics) {
    std::cerr << app.get_name() << ": --config requires --check or --diagnostics\n" << std::flush;
    return 1;
  }
  if (diagnostics) return run_diagnostics(config_path, diagnostics_path);
  if (send_held) {
    const auto release =
        varnock::send_held_history(varnock::config_file(varnock::ConfigReader::Agent));
    for (const auto& line : release.lines) varnock::console_line(line);
    return release.ok ? 0 : 1;
  }
  return check ? run_check(config_path, offline, report_path) : run_loop();
}
