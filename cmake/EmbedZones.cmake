cmake_minimum_required(VERSION 3.25)
# Writes a C++ source that holds the compiled zone files of a zoneinfo folder (Debian's tzdata), so
# the programs need no time-zone database on the machine they run on.
#   cmake -DZONEINFO=/usr/share/zoneinfo -DOUTPUT=zone_data.cpp -P EmbedZones.cmake
# Only the version 2+ part of each file is kept (64-bit times and the POSIX rule footer); a file
# reached under several names is stored once.
if(NOT ZONEINFO OR NOT OUTPUT)
  message(FATAL_ERROR "ZONEINFO and OUTPUT must be set")
endif()
file(GLOB_RECURSE files RELATIVE ${ZONEINFO} ${ZONEINFO}/*)
list(FILTER files EXCLUDE REGEX "^(posix|right)/|^(localtime|posixrules)$|\\.")
list(SORT files)

function(read_be32 file offset out)
  file(READ ${file} hex OFFSET ${offset} LIMIT 4 HEX)
  math(EXPR value "0x${hex}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

set(blobs "")
set(table "")
set(count 0)
set(blob_count 0)
foreach(name IN LISTS files)
  set(path ${ZONEINFO}/${name})
  file(READ ${path} magic LIMIT 5)
  if(NOT magic MATCHES "^TZif[23]")
    continue()
  endif()
  file(SHA256 ${path} digest)
  if(NOT DEFINED blob_of_${digest})
    # Skip the version 1 block: its header's counts give its length.
    set(counts "")
    foreach(at 20 24 28 32 36 40)
      read_be32(${path} ${at} n)
      list(APPEND counts ${n})
    endforeach()
    list(GET counts 0 isutcnt)
    list(GET counts 1 isstdcnt)
    list(GET counts 2 leapcnt)
    list(GET counts 3 timecnt)
    list(GET counts 4 typecnt)
    list(GET counts 5 charcnt)
    math(EXPR skip "44 + ${timecnt} * 5 + ${typecnt} * 6 + ${charcnt} + ${leapcnt} * 8 + ${isstdcnt} + ${isutcnt}")
    file(READ ${path} hex OFFSET ${skip} HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(APPEND blobs "const char kZone${blob_count}[] = \"${escaped}\";\n")
    set(blob_of_${digest} ${blob_count})
    math(EXPR blob_count "${blob_count} + 1")
  endif()
  set(b ${blob_of_${digest}})
  string(APPEND table "    {\"${name}\", {kZone${b}, sizeof kZone${b} - 1}},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no compiled zone files in ${ZONEINFO}")
endif()

file(WRITE ${OUTPUT}.tmp "// Generated from ${ZONEINFO} by cmake/EmbedZones.cmake; do not edit.
#include \"core/zone_data.h\"

#include <algorithm>
#include <array>

namespace varnock {
namespace {
${blobs}
struct Entry {
  std::string_view name;
  std::string_view data;
};
const std::array<Entry, ${count}> kZones{{
${table}}};
}  // namespace

std::optional<std::string_view> embedded_zone(std::string_view name) {
  const auto it = std::lower_bound(kZones.begin(), kZones.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == kZones.end() || it->name != name) return std::nullopt;
  return it->data;
}

std::vector<std::string_view> embedded_zone_names() {
  std::vector<std::string_view> names;
  for (const Entry& e : kZones) names.push_back(e.name);
  return names;
}

}  // namespace varnock
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
