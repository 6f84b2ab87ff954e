#include "update/update_apply.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "log/agent_log.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/update_signature.h"
#include "platform/url.h"
#include "update/release_manifest.h"
#include "update/update_state.h"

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

// Update files of this process that no swap script has taken over yet, with the stream of the
// one being downloaded. Pieces are written under the lock, so the program's end never races a
// write (and Windows cannot delete a file that is still open).
struct PendingFiles {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<std::ofstream>> files;
  bool ended = false;
};

PendingFiles& pending() {
  // Never destroyed: the program ends with threads that may still use it.
  static PendingFiles* files = new PendingFiles;
  return *files;
}

// A file name in `folder` that did not exist, created empty for us alone.
std::string create_unique_file(const std::string& folder, const std::string& prefix,
                               const std::string& suffix) {
  std::error_code ec;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = join_path(folder, prefix + random_hex(8) + suffix);
    std::lock_guard lock(pending().mutex);
    if (pending().ended) throw std::runtime_error("the program is ending");
    ec = platform::create_new_file(path);
    if (!ec) {
      pending().files[path];
      return path;
    }
    if (ec != std::errc::file_exists) break;
  }
  throw std::runtime_error("cannot create a file in " + folder + ": " + ec.message());
}

void remove_quietly(const std::string& path) {
  std::lock_guard lock(pending().mutex);
  pending().files.erase(path);
  std::error_code ignored;
  fs::remove(utf8_path(path), ignored);
}

// The swap script owns the file from now on.
void hand_over(const std::string& path) {
  std::lock_guard lock(pending().mutex);
  pending().files.erase(path);
}

// Receives the download into `path` (one of ours), hashing it on the way.
class DownloadWriter {
 public:
  explicit DownloadWriter(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(pending().mutex);
    const auto it = pending().files.find(path_);
    if (it == pending().files.end()) throw std::runtime_error("the program is ending");
    it->second =
        std::make_unique<std::ofstream>(utf8_path(path_), std::ios::binary | std::ios::trunc);
    if (!*it->second) throw std::runtime_error("cannot open " + path_ + " for writing");
  }
  bool write(std::string_view piece) {
    std::lock_guard lock(pending().mutex);
    const auto it = pending().files.find(path_);
    if (it == pending().files.end() || !it->second) {
      failure_ = "the download was removed (the program is ending)";
      return false;
    }
    it->second->write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!*it->second) {
      failure_ = "cannot write " + path_ + " (disk full?)";
      return false;
    }
    sha256_.update(piece.data(), piece.size());
    return true;
  }
  // Closes the file; the digest of everything written.
  std::string finish() {
    std::lock_guard lock(pending().mutex);
    const auto it = pending().files.find(path_);
    if (it == pending().files.end() || !it->second) {
      throw std::runtime_error("the download was removed (the program is ending)");
    }
    it->second->close();
    const bool written = !it->second->fail();
    it->second.reset();
    if (!written) throw std::runtime_error("cannot write " + path_ + " (disk full?)");
    return sha256_.hex_digest();
  }
  const std::string& failure() const { return failure_; }

 private:
  std::string path_;
  Sha256 sha256_;
  std::string failure_;
};

void write_whole_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(utf8_path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path + " for writing");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path + " (disk full?)");
}

bool is_update_file_name(const std::string& name) {
  return name.rfind("vk_update_", 0) == 0 || name.rfind("vk_swap_", 0) == 0;
}

enum class TestVerdict { Passed, Failed, Error };

// The size tests and the leading-bytes test; on Failed (the bytes are wrong) or Error (they could
// not be tested) the download is removed and a line written.
TestVerdict download_passes_tests(const std::string& download, const std::string& exe) {
  try {
    const uint64_t size = fs::file_size(utf8_path(download));
    std::error_code ec;
    const uint64_t exe_size = exe.empty() ? 0 : fs::file_size(utf8_path(exe), ec);
    if (ec) throw fs::filesystem_error("cannot read the running executable's size", exe, ec);
    update_log("Download complete (" + std::to_string(size) + " bytes), validating...");
    if (size < kUpdateMinSize) {
      update_log("Validation failed: too small (" + std::to_string(size) +
                 " bytes) \u2014 aborting");
      remove_quietly(download);
      return TestVerdict::Failed;
    }
    if (exe_size > 0 && static_cast<double>(size) < 0.5 * static_cast<double>(exe_size)) {
      update_log("Validation failed: suspiciously small (" + std::to_string(size) + " vs " +
                 std::to_string(exe_size) + " bytes) \u2014 aborting");
      remove_quietly(download);
      return TestVerdict::Failed;
    }
    const ExecutableFormat format = host_format();
    std::ifstream in(utf8_path(download), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + download);
    std::string head(format.magic.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + download);
    if (static_cast<size_t>(in.gcount()) != head.size() || head != format.magic) {
      update_log("Validation failed: not a valid " + std::string(format.long_name) +
                 " \u2014 aborting");
      remove_quietly(download);
      return TestVerdict::Failed;
    }
    update_log("Validation passed (" + std::to_string(size) + " bytes, " +
               std::string(format.short_name) + " ok)");
    return TestVerdict::Passed;
  } catch (const std::exception& e) {
    update_log(std::string("Validation error: ") + e.what() + " \u2014 aborting");
    remove_quietly(download);
    return TestVerdict::Error;
  }
}

}  // namespace

std::string windows_swap_script(const std::vector<SwapFile>& files,
                                const std::string& result_path) {
  std::vector<std::string> lines = {"@echo off", "ping 127.0.0.1 -n 4 > nul"};
  const auto quoted = [](const std::string& path) {
    return "\"" + replace_all(path, "%", "%%") + "\"";
  };
  // The redirection first: "echo ok>file" would echo nothing when the text ends in a digit.
  const auto report = [&](const std::string& text) {
    if (!result_path.empty()) lines.push_back(">" + quoted(result_path) + " echo " + text);
  };
  // Backups first, without a stale one from an earlier update that an undo would bring back.
  for (const SwapFile& f : files) {
    const std::string t = quoted(f.target), old = quoted(f.target + ".old");
    lines.push_back("if exist " + old + " del " + old);
    lines.push_back("if exist " + t + " copy /Y " + t + " " + old + " > nul");
  }
  lines.push_back("set RETRIES=0");
  lines.push_back(":retry");
  for (const SwapFile& f : files) {
    lines.push_back("set BUSY=" + f.target.substr(f.target.find_last_of("\\/") + 1));
    lines.push_back("copy /Y " + quoted(f.download) + " " + quoted(f.target) + " > nul");
    lines.push_back("if errorlevel 1 goto undo");
  }
  report("ok");
  lines.push_back("start \"\" " + quoted(files.front().target));
  for (const SwapFile& f : files) lines.push_back("del " + quoted(f.download));
  lines.push_back("del \"%~f0\"");
  lines.push_back("exit /b 0");
  // All or nothing: what was copied goes back to its backup (or away, when it is new).
  lines.push_back(":undo");
  for (const SwapFile& f : files) {
    const std::string t = quoted(f.target), old = quoted(f.target + ".old");
    lines.push_back("if exist " + old + " copy /Y " + old + " " + t + " > nul");
    lines.push_back("if not exist " + old + " del " + t);
  }
  lines.push_back("set /a RETRIES+=1");
  lines.push_back("if %RETRIES% GEQ 6 goto fail");
  lines.push_back("ping 127.0.0.1 -n 3 > nul");
  lines.push_back("goto retry");
  lines.push_back(":fail");
  for (const SwapFile& f : files) lines.push_back("del " + quoted(f.download));
  report("busy %BUSY%");
  lines.push_back("if exist " + quoted(files.front().target) + " start \"\" " +
                  quoted(files.front().target));
  lines.push_back("del \"%~f0\"");
  lines.push_back("exit /b 1");
  std::string script;
  for (const std::string& line : lines) script += line + "\r\n";
  return script;
}

std::string posix_swap_script(const std::vector<SwapFile>& files, const std::string& result_path) {
  // cp into a running executable fails ("text file busy") until the program has ended, which
  // is what the attempts wait for; copying into the existing file keeps its mode. Each program
  // is "$t<i>", its download "$n<i>".
  std::string names, backups, copies, undo, run_bits, downloads;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string index = std::to_string(i);
    const std::string t = "\"$t" + index + "\"";
    const std::string old = "\"$t" + index + ".old\"";
    const std::string n = "\"$n" + index + "\"";
    names.append("t").append(index).append("=").append(sh_quote(files[i].target)).append("\n");
    names.append("n").append(index).append("=").append(sh_quote(files[i].download)).append("\n");
    backups.append("rm -f -- ").append(old).append("\n");
    backups.append("[ ! -e ").append(t).append(" ] || cp -p -- ").append(t).append(" ");
    backups.append(old).append("\n");
    if (i > 0) copies.append(" &&\n      ");
    // "busy" names the program being copied: the one still in use when the copy fails.
    copies.append("busy=").append(sh_quote(files[i].target.substr(files[i].target.rfind('/') + 1)));
    copies.append(" && cp -- ").append(n).append(" ").append(t).append(" 2>/dev/null");
    undo.append("  if [ -e ").append(old).append(" ]; then cp -p -- ").append(old).append(" ");
    undo.append(t).append(" 2>/dev/null; else rm -f -- ").append(t).append("; fi\n");
    run_bits.append("[ -x ").append(t).append(" ] || chmod u+x -- ").append(t).append("\n");
    downloads.append(" ").append(n);
  }
  std::string script = "#!/bin/sh\n";
  // The result for the next tray; a folder that cannot take it costs only the report.
  std::string report_ok, report_busy;
  if (!result_path.empty()) {
    names.append("r=").append(sh_quote(result_path)).append("\n");
    report_ok = "printf 'ok\\n' 2>/dev/null >\"$r\" || :\n";
    report_busy = "    printf 'busy %s\\n' \"$busy\" 2>/dev/null >\"$r\" || :\n";
  }
  script.append(names).append("sleep 3\n").append(backups);
  script.append("attempts=0\n").append("until ").append(copies).append("; do\n");
  // All or nothing: what was copied goes back to its backup (or away, when it is new).
  script.append(undo);
  script.append(
      "  attempts=$((attempts + 1))\n"
      "  if [ \"$attempts\" -ge 6 ]; then\n");
  script.append("    rm -f --").append(downloads).append(" \"$0\"\n").append(report_busy);
  script.append(
      "    [ ! -x \"$t0\" ] || nohup \"$t0\" </dev/null >/dev/null 2>&1 &\n"
      "    exit 1\n"
      "  fi\n"
      "  sleep 2\n"
      "done\n");
  script.append(run_bits).append(report_ok);
  script.append("nohup \"$t0\" </dev/null >/dev/null 2>&1 &\n");
  script.append("rm -f --").append(downloads).append(" \"$0\"\n");
  script.append("exit 0\n");
  return script;
}

void remove_unfinished_update_files() {
  std::lock_guard lock(pending().mutex);
  pending().ended = true;
  for (auto& [path, stream] : pending().files) {
    if (stream) stream->close();
    std::error_code ignored;
    fs::remove(utf8_path(path), ignored);
  }
  pending().files.clear();
}

int sweep_stale_update_files(const std::string& folder, TimePoint now) {
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr int64_t kDayNs = int64_t{24} * 3600 * 1000000000;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(utf8_path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (!is_update_file_name(name)) continue;
    const std::string path = join_path(folder, name);
    const auto fingerprint = platform::file_fingerprint(path);
    if (!fingerprint || !fingerprint->regular || now_ns - fingerprint->mtime_ns <= kDayNs) continue;
    std::error_code gone;
    if (fs::remove(utf8_path(path), gone)) ++removed;
  }
  return removed;
}

namespace {

// The address of `name` beside the manifest at `manifest_url` (its last path segment replaced).
std::string beside(const std::string& manifest_url, const std::string& name) {
  const size_t path_end = manifest_url.find_first_of("?#");
  const size_t slash =
      manifest_url.rfind('/', path_end == std::string::npos ? std::string::npos : path_end - 1);
  return manifest_url.substr(0, slash + 1) + name;
}

bool listed(const std::vector<std::string>& digests, const std::string& digest) {
  return std::find(digests.begin(), digests.end(), digest) != digests.end();
}

// Downloads one program of the release into a file of ours and holds it to the manifest and to
// its signature. The file's path, or nothing (one line said why; `refused` then tells whether
// the release is to be refused rather than tried again).
std::optional<std::string> fetch_program(const std::string& url, const ManifestAsset& asset,
                                         const ReleaseManifest& manifest,
                                         const std::string& installed, const std::string& temp,
                                         const UpdaterContext& context,
                                         std::vector<std::string>& created, ApplyReport& report) {
  const std::string download =
      create_unique_file(temp, "vk_update_", platform::windows_host() ? ".exe" : "");
  created.push_back(download);
  update_log("Downloading " + asset.program + " from: " + redact_url(url));
  DownloadWriter writer(download);
  uint64_t received = 0;
  bool too_long = false;
  try {
    // Not a byte more than the manifest lists: a server that sends without end is cut off there.
    updater_get_into(url, context, context.download_timeout_seconds,
                     context.download_deadline_seconds, kUpdateMaxDownloadBytes,
                     [&](std::string_view piece) {
                       received += piece.size();
                       if (received > asset.size) {
                         too_long = true;
                         return false;
                       }
                       return writer.write(piece);
                     });
  } catch (const std::exception&) {
    if (too_long) {
      update_log("Download check failed: " + asset.name + " is longer than the " +
                 std::to_string(asset.size) + " bytes the manifest lists \u2014 aborting");
      return std::nullopt;
    }
    if (!writer.failure().empty()) throw std::runtime_error(writer.failure());
    throw;
  }
  const std::string sha256 = writer.finish();
  const uint64_t size = fs::file_size(utf8_path(download));
  if (size != asset.size || sha256 != asset.sha256) {
    // These bytes are refused, not the listed digest: that is the genuine program's, which a
    // tampered or broken transfer must not block.
    add_refused(report.refused_downloads, sha256);
    update_log("Download check failed: " + asset.name + " is " + std::to_string(size) +
               " bytes with sha256 " + sha256 + ", the manifest lists " +
               std::to_string(asset.size) + " bytes with sha256 " + asset.sha256 +
               " \u2014 aborting");
    return std::nullopt;
  }
  if (listed(context.refused_downloads, sha256) || listed(context.refused_entries, sha256)) {
    update_log("The download is one refused before (sha256 " + sha256 + ") \u2014 aborting");
    return std::nullopt;
  }
  switch (download_passes_tests(download, installed)) {
    case TestVerdict::Passed:
      break;
    case TestVerdict::Failed:
      add_refused(report.refused_downloads, sha256);
      return std::nullopt;
    case TestVerdict::Error:  // a local fault says nothing about the bytes
      return std::nullopt;
  }
  // From here on the bytes are the listed ones: what fails is the manifest's entry.
  const platform::SignatureCheck signature =
      platform::verify_update_signature(download, context.publisher);
  if (!signature.ok) {
    add_refused(report.refused_entries, asset.sha256);
    update_log("Authenticity check failed: " + signature.failure + " \u2014 aborting");
    return std::nullopt;
  }
  update_log("Authenticity check passed");
  // The signature vouches for the program and its version, a second line behind the manifest:
  // another of the publisher's programs, or another release, never takes this one's place.
  const platform::ProgramIdentity& identity = signature.identity;
  if (identity.program != asset.program) {
    add_refused(report.refused_entries, asset.sha256);
    update_log("Identity check failed: the download is " + identity.program + ", not " +
               asset.program + " \u2014 aborting");
    return std::nullopt;
  }
  if (!(version_tuple(identity.version) > version_tuple(context.version)) ||
      version_tuple(identity.version) != version_tuple(manifest.version)) {
    add_refused(report.refused_entries, asset.sha256);
    update_log("Identity check failed: the download is version " + identity.version +
               ", not the release's " + manifest.version + " newer than " + context.version +
               " \u2014 aborting");
    return std::nullopt;
  }
  update_log("Identity check passed (" + identity.program + " " + identity.version + ")");
  return download;
}

}  // namespace

std::optional<std::string> program_in_use(const UpdaterContext& context) {
  const std::string exe =
      context.executable_path.empty() ? platform::executable_path() : context.executable_path;
  const std::string folder = path_text(utf8_path(exe).parent_path());
  for (const char* program : kInstalledPrograms) {
    if (program == std::string_view(kUpdateProgram)) continue;
    const std::string name = installed_file_name(program);
    if (platform::program_file_in_use(join_path(folder, name))) return name;
  }
  return std::nullopt;
}

ApplyResult apply_update(const std::string& manifest_url, const UpdaterContext& context,
                         ApplyReport* report_out) {
  ApplyReport ignored;
  ApplyReport& report = report_out != nullptr ? *report_out : ignored;
  if (context.publisher.empty()) {
    update_log(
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

    // The manifest first: nothing of a release is downloaded before its signed manifest says
    // that it is the publisher's, newer, current and whole.
    update_log("Fetching the release manifest from: " + redact_url(manifest_url));
    const std::string signed_manifest =
        updater_get(manifest_url, context, context.check_timeout_seconds,
                    context.check_deadline_seconds, kUpdateMaxCheckBytes);
    const platform::SignedManifest opened =
        platform::open_signed_manifest(signed_manifest, context.publisher);
    if (!opened.ok) {
      update_log("Manifest check failed: " + opened.failure + " \u2014 aborting");
      return ApplyResult::Refused;
    }
    ReleaseManifest manifest;
    try {
      manifest = read_release_manifest(opened.content);
    } catch (const std::exception& e) {
      update_log(std::string("Manifest check failed: ") + e.what() + " \u2014 aborting");
      return ApplyResult::Refused;
    }
    report.manifest_version = manifest.version;
    const Clock& clock = context.clock != nullptr ? *context.clock : wall_clock();
    if (const auto refusal = manifest_refusal(manifest, context.version, clock.now())) {
      update_log("Manifest check failed: " + *refusal + " \u2014 aborting");
      return ApplyResult::Refused;
    }
    for (const char* program : kInstalledPrograms) {
      const ManifestAsset& asset = *manifest.asset_of(program);
      if (listed(context.refused_entries, asset.sha256) ||
          listed(context.refused_downloads, asset.sha256)) {
        update_log("The release lists " + asset.name + " refused before (sha256 " + asset.sha256 +
                   ") \u2014 aborting");
        return ApplyResult::Refused;
      }
    }
    update_log("Manifest check passed (" + manifest.program + " " + manifest.version +
               ", expires " + manifest.expires + ")");

    const std::string folder = path_text(utf8_path(exe).parent_path());
    std::vector<SwapFile> swaps;
    for (const char* program : kInstalledPrograms) {
      const ManifestAsset& asset = *manifest.asset_of(program);
      const std::string target = program == std::string_view(kUpdateProgram)
                                     ? exe
                                     : join_path(folder, installed_file_name(program));
      std::error_code ec;
      const std::string installed = fs::exists(utf8_path(target), ec) ? target : std::string();
      const std::optional<std::string> download =
          fetch_program(beside(manifest_url, asset.name), asset, manifest, installed, temp, context,
                        created, report);
      if (!download) return ApplyResult::Refused;
      swaps.push_back({target, *download});
    }

    const std::string result = swap_result_path(updater_state_path(context));
    const std::string script_text =
        windows ? windows_swap_script(swaps, result) : posix_swap_script(swaps, result);
    const std::optional<std::string> encoded = platform::script_encoding(script_text);
    if (!encoded) {
      throw std::runtime_error("a path does not fit the command interpreter's code page");
    }
    const std::string script = create_unique_file(temp, "vk_swap_", windows ? ".bat" : ".sh");
    created.push_back(script);
    write_whole_file(script, *encoded);
    update_log(std::string("Launching swap ") + (windows ? "bat" : "script") +
               " \u2014 exiting for update");
    // A report of an earlier swap must not pass for this one's.
    std::error_code gone;
    fs::remove(utf8_path(result), gone);
    if (context.before_swap) context.before_swap();
    if (!platform::start_script_detached(script)) {
      throw std::runtime_error("cannot start the swap script " + script);
    }
    // The script deletes them all.
    for (const std::string& f : created) hand_over(f);
    created.clear();
    return ApplyResult::Started;
  } catch (const std::exception& e) {
    update_log(std::string("apply_update failed: ") + e.what());
    return ApplyResult::Failed;
  }
}

}  // namespace varnock
