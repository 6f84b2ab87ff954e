/*
 * Decides with a OnceWhileRepeats, keyed by the thing's name and comparing reasons with
 * same_failure_reason, whether a failed or worked call writes a line. It remembers the "HH:MM" of
 * each failure's start in since_ until the thing works again.
 */
#include "agent/failure_notes.h"

#include <regex>

#include "core/times.h"

namespace varnock {
namespace {

std::string without_elapsed_times(const std::string& text) {
  // Removes each " after N ms" or " after N milliseconds", so other numbers such as ports still
  // tell reasons apart.
  static const std::regex kElapsed(R"( after \d+ (ms|milliseconds))");
  return std::regex_replace(text, kElapsed, "");
}

}  // namespace

bool same_failure_reason(const std::string& a, const std::string& b) {
  // Equal texts answer at once, without running the regex.
  return a == b || without_elapsed_times(a) == without_elapsed_times(b);
}

FailureNotes::FailureNotes(Writer write, const Clock& clock)
    : write_(std::move(write)), clock_(clock), failing_(same_failure_reason) {}

void FailureNotes::failed(const std::string& what, const std::string& reason) {
  const OnceWhileRepeats::Change change = failing_.holds(what, reason);
  if (change == OnceWhileRepeats::Change::None) return;
  if (change == OnceWhileRepeats::Change::Started) {
    // "YYYY-MM-DD HH:MM:SS": the hour and minute say enough next to the line's own time stamp.
    since_[what] = format_local(to_local(clock_.now())).substr(11, 5);
  }
  // A changed reason keeps the stored start time, so the line still says when the failing began.
  write_(what + " failing since " + since_[what] + ": " + reason);
}

void FailureNotes::worked(const std::string& what) {
  // ended is false for a thing that was not failing, so a call while working writes nothing.
  if (!failing_.ended(what)) return;
  since_.erase(what);
  write_(what + " working again");
}

}  // namespace varnock
