#include "update/update_apply.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "agent/agent_log.h"
#include "core/digest.h"
#include "core/paths.h"
#include "core/url.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/update_signature.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

struct ExecutableFormat {
  std::string_view magic;
  std::string_view short_name;  // in the "Validation passed" line
  std::string_view long_name;   // in the "not a valid ..." line
};

ExecutableFormat host_format() {
  if (platform::windows_host()) return {"MZ", "MZ", "Windows exe"};
  return {
      "\x7f"
      "ELF",
      "ELF", "Linux executable"};
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string sh_quote(const std::string& s) {
  std::string quoted = "'";
  quoted += replace_all(s, "'", "'\\''");
  quoted += '\'';
  return quoted;
}

// A file name in `folder` that did not exist, created empty for us alone.
std::string create_unique_file(const std::string& folder, const std::string& prefix,
                               const std::string& suffix) {
  std::error_code ec;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = join_path(folder, prefix + random_hex(8) + suffix);
    ec = platform::create_new_file(path);
    if (!ec) return path;
    if (ec != std::errc::file_exists) break;
  }
  throw std::runtime_error("cannot create a file in " + folder + ": " + ec.message());
}

void write_whole_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(utf8_path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path + " for writing");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path + " (disk full?)");
}

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(utf8_path(path), ignored);
}

// The size tests and the leading-bytes test; false (download removed, line written) on failure.
bool download_passes_tests(const std::string& download, const std::string& exe) {
  try {
    const uint64_t size = fs::file_size(utf8_path(download));
    std::error_code ec;
    const uint64_t exe_size = exe.empty() ? 0 : fs::file_size(utf8_path(exe), ec);
    if (ec) throw fs::filesystem_error("cannot read the running executable's size", exe, ec);
    _update_log("Download complete (" + std::to_string(size) + " bytes), validating...");
    if (size < UPDATE_MIN_SIZE) {
      _update_log("Validation failed: too small (" + std::to_string(size) +
                  " bytes) \u2014 aborting");
      remove_quietly(download);
      return false;
    }
    if (exe_size > 0 && static_cast<double>(size) < 0.5 * static_cast<double>(exe_size)) {
      _update_log("Validation failed: suspiciously small (" + std::to_string(size) + " vs " +
                  std::to_string(exe_size) + " bytes) \u2014 aborting");
      remove_quietly(download);
      return false;
    }
    const ExecutableFormat format = host_format();
    std::ifstream in(utf8_path(download), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + download);
    std::string head(format.magic.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + download);
    if (static_cast<size_t>(in.gcount()) != head.size() || head != format.magic) {
      _update_log("Validation failed: not a valid " + std::string(format.long_name) +
                  " \u2014 aborting");
      remove_quietly(download);
      return false;
    }
    _update_log("Validation passed (" + std::to_string(size) + " bytes, " +
                std::string(format.short_name) + " ok)");
    return true;
  } catch (const std::exception& e) {
    _update_log(std::string("Validation error: ") + e.what() + " \u2014 aborting");
    remove_quietly(download);
    return false;
  }
}

}  // namespace

std::string windows_swap_script(const std::string& exe, const std::string& download) {
  const std::string e = replace_all(exe, "%", "%%");
  const std::string n = replace_all(download, "%", "%%");
  const std::string lines[] = {
      "@echo off",
      "ping 127.0.0.1 -n 4 > nul",
      "copy /Y \"" + e + "\" \"" + e + ".old\"",
      "set RETRIES=0",
      ":retry",
      "copy /Y \"" + n + "\" \"" + e + "\"",
      "if errorlevel 1 (",
      "    set /a RETRIES+=1",
      "    if %RETRIES% GEQ 5 goto fail",
      "    ping 127.0.0.1 -n 3 > nul",
      "    goto retry",
      ")",
      "start \"\" \"" + e + "\"",
      "del \"" + n + "\"",
      "del \"%~f0\"",
      "exit /b 0",
      ":fail",
      "del \"" + n + "\"",
      "del \"%~f0\"",
      "exit /b 1",
  };
  std::string script;
  for (const std::string& line : lines) script += line + "\r\n";
  return script;
}

std::string posix_swap_script(const std::string& exe, const std::string& download) {
  // cp into the running executable fails ("text file busy") until the program has ended, which
  // is what the attempts wait for; copying into the existing file keeps its mode.
  return "#!/bin/sh\n"
         "exe=" +
         sh_quote(exe) +
         "\n"
         "new=" +
         sh_quote(download) +
         "\n"
         "sleep 3\n"
         "cp -p -- \"$exe\" \"$exe.old\"\n"
         "attempts=0\n"
         "until cp -- \"$new\" \"$exe\" 2>/dev/null; do\n"
         "  attempts=$((attempts + 1))\n"
         "  if [ \"$attempts\" -ge 6 ]; then\n"
         "    rm -f -- \"$new\" \"$0\"\n"
         "    exit 1\n"
         "  fi\n"
         "  sleep 2\n"
         "done\n"
         "[ -x \"$exe\" ] || chmod u+x -- \"$exe\"\n"
         "nohup \"$exe\" </dev/null >/dev/null 2>&1 &\n"
         "rm -f -- \"$new\" \"$0\"\n"
         "exit 0\n";
}

ApplyResult apply_update(const std::string& url, const UpdaterContext& context) {
  if (context.publisher.empty()) {
    _update_log(
        "Update refused: this build has no publisher identity to verify downloads "
        "against");
    return ApplyResult::Failed;
  }
  // Every file this attempt creates goes again unless the swap script has taken it over: a
  // failed attempt leaves nothing behind (with a backend asking at every heartbeat, it would be a
  // file per heartbeat).
  std::vector<std::string> created;
  struct RemoveUnlessKept {
    std::vector<std::string>& files;
    ~RemoveUnlessKept() {
      for (const std::string& f : files) remove_quietly(f);
    }
  } cleanup{created};
  try {
    const std::string exe =
        context.executable_path.empty() ? platform::executable_path() : context.executable_path;
    const std::string temp =
        context.temp_folder.empty() ? platform::temp_folder() : context.temp_folder;
    const bool windows = platform::windows_host();

    const std::string download = create_unique_file(temp, "vk_update_", ".exe");
    created.push_back(download);
    _update_log("Downloading update from: " + redact_url(url));
    const std::string body = updater_get(url, context, context.download_timeout_seconds,
                                         context.download_deadline_seconds);
    write_whole_file(download, body);

    if (!download_passes_tests(download, exe)) return ApplyResult::Failed;

    const platform::SignatureCheck signature =
        platform::verify_update_signature(download, context.publisher);
    if (!signature.ok) {
      _update_log("Authenticity check failed: " + signature.failure + " \u2014 aborting");
      return ApplyResult::Failed;
    }
    _update_log("Authenticity check passed");
    // The signature vouches for the program and its version: an older release (a rollback) or
    // another of the publisher's programs never replaces the tray.
    const platform::ProgramIdentity& identity = signature.identity;
    if (identity.program != context.program) {
      _update_log("Identity check failed: the download is " + identity.program + ", not " +
                  context.program + " \u2014 aborting");
      return ApplyResult::Refused;
    }
    if (!(_version_tuple(identity.version) > _version_tuple(context.version))) {
      _update_log("Identity check failed: the download is version " + identity.version +
                  ", not newer than " + context.version + " \u2014 aborting");
      return ApplyResult::Refused;
    }
    _update_log("Identity check passed (" + identity.program + " " + identity.version + ")");

    const std::string script_text =
        windows ? windows_swap_script(exe, download) : posix_swap_script(exe, download);
    const std::optional<std::string> encoded = platform::script_encoding(script_text);
    if (!encoded) {
      throw std::runtime_error("a path does not fit the command interpreter's code page");
    }
    const std::string script = create_unique_file(temp, "vk_swap_", windows ? ".bat" : ".sh");
    created.push_back(script);
    write_whole_file(script, *encoded);
    _update_log(std::string("Launching swap ") + (windows ? "bat" : "script") +
                " \u2014 exiting for update");
    if (!platform::start_script_detached(script)) {
      throw std::runtime_error("cannot start the swap script " + script);
    }
    created.clear();  // the script deletes both
    return ApplyResult::Started;
  } catch (const std::exception& e) {
    _update_log(std::string("apply_update failed: ") + e.what());
    return ApplyResult::Failed;
  }
}

}  // namespace varnock
