/*
 * Tests reading and judging release manifests built from text. The helpers asset, manifest and
 * whole compose the JSON, so each case changes only the part it tests. The first test checks a
 * full read and the error message for each kind of malformed input; the second checks the refusal
 * reasons for versions, expiry and sizes.
 */
#include "update/release_manifest.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "update/update_apply.h"

namespace varnock {
namespace {

// 64 'a' characters pass the lower-case hex check.
const std::string kDigest(64, 'a');

// The size goes in as raw JSON text, so negative or fractional numbers can be written. An empty
// name defaults to the program plus "-file".
std::string asset(const std::string& program, const std::string& size = "200000",
                  const std::string& digest = kDigest, const std::string& name = "") {
  return R"({"program": ")" + program + R"(", "name": ")" +
         (name.empty() ? program + "-file" : name) + R"(", "size": )" + size + R"(, "sha256": ")" +
         digest + R"("})";
}

// The platform comes from update_platform, so the manifest suits whichever host runs the test.
std::string manifest(const std::string& expires, const std::string& assets) {
  return R"({"program": "varnock", "version": "0.5.0", "platform": ")" + update_platform() +
         R"(", "expires": ")" + expires + R"(", "assets": [)" + assets + "]}";
}

// Lists all four installed programs; a case replaces the first entry to plant a faulty "varnock"
// asset.
std::string whole(const std::string& first = asset("varnock")) {
  return first + "," + asset("varnock-agent") + "," + asset("varnock-forwarder") + "," +
         asset("varnock-settings");
}

TEST(ReleaseManifest, ReadsWhatAReleaseWritesAndRefusesWhatIsNotAManifest) {
  const ReleaseManifest m = read_release_manifest(manifest("2027-01-16T12:30:05Z", whole()));
  EXPECT_EQ(m.version, "0.5.0");
  ASSERT_NE(m.asset_of("varnock-forwarder"), nullptr);
  EXPECT_EQ(m.asset_of("varnock-forwarder")->name, "varnock-forwarder-file");
  EXPECT_EQ(m.asset_of("varnock-forwarder")->size, 200000u);
  EXPECT_EQ(m.asset_of("other"), nullptr);
  // The expected count is the expiry as seconds since the Unix epoch, showing that the time is
  // read as UTC.
  EXPECT_EQ(m.expires_at.time_since_epoch(), std::chrono::seconds(1800102605));

  // Each text must be refused, with a message containing `error`. The duplicated "version" case
  // drops the manifest's opening brace and puts an earlier "version" before it, so one object
  // holds the key twice.
  const struct {
    std::string text, error;
  } cases[] = {
      {manifest("2027-02-30T00:00:00Z", whole()), "is not a UTC time"},
      {manifest("2027-01-16", whole()), "is not a UTC time"},
      {manifest("2027-01-16T00:00:00+01:00", whole()), "is not a UTC time"},
      {manifest("2027-01-16T00:00:00Z", whole(asset("varnock", "-1"))),
       "size is not a whole number of bytes"},
      {manifest("2027-01-16T00:00:00Z", whole(asset("varnock", "2.5e5"))),
       "size is not a whole number of bytes"},
      {manifest("2027-01-16T00:00:00Z", whole(asset("varnock", "1", std::string(64, 'A')))),
       "sha256 is not 64 lower-case hex digits"},
      {manifest("2027-01-16T00:00:00Z", whole(asset("varnock", "1", kDigest, ".hidden"))),
       "is not a plain file name"},
      {manifest("2027-01-16T00:00:00Z", whole(asset("varnock", "1", kDigest, "a/b"))),
       "is not a plain file name"},
      {manifest("2027-01-16T00:00:00Z", whole() + "," + asset("varnock")), "lists varnock twice"},
      {R"({"program": "varnock", "assets": [)" + std::string(100, '[') + "]}", "not JSON"},
      {"\xff{}", "not UTF-8"},
      // What the signature covers and what would be installed must be the same reading.
      {R"({"version": "0.4.9", )" + manifest("2027-01-16T00:00:00Z", whole()).substr(1),
       "the manifest is ambiguous: the key \"version\" appears twice in one object"},
      {manifest("2027-01-16T00:00:00Z",
                whole(R"({"program": "varnock", "name": "a", "name": "b", "size": 1, "sha256": ")" +
                      kDigest + R"("})")),
       "the key \"name\" appears twice"},
      // The name is shown whole, its NUL escaped, not cut at it.
      {manifest("2027-01-16T00:00:00Z",
                whole(asset("varnock", "1", kDigest, "varnock\\u0000evil\\\\x"))),
       "the asset varnock\\x00evil\\\\x is not a plain file name"},
  };
  // ADD_FAILURE runs only when read_release_manifest returned instead of throwing.
  for (const auto& c : cases) {
    try {
      read_release_manifest(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what() << "\n"
                                                                        << c.error;
    }
  }
}

TEST(ReleaseManifest, RefusedUnlessNewerCurrentAndWhole) {
  const ReleaseManifest m = read_release_manifest(manifest("2027-01-16T00:00:00Z", whole()));
  // One second before expiry, which is still current.
  const TimePoint before = m.expires_at - std::chrono::seconds(1);
  // 0.4.9 is older than the manifest's 0.5.0, so no reason is given.
  EXPECT_EQ(manifest_refusal(m, "0.4.9", before), std::nullopt);
  EXPECT_EQ(manifest_refusal(m, "0.4.9", m.expires_at),
            "the manifest expired at 2027-01-16T00:00:00Z");
  EXPECT_EQ(manifest_refusal(m, "v0.5.0", before),
            "the manifest is for version 0.5.0, not newer than v0.5.0");
  // One byte below the minimum size, so the refusal message shows kUpdateMinSize - 1.
  const ReleaseManifest tiny = read_release_manifest(manifest(
      "2027-01-16T00:00:00Z", whole(asset("varnock", std::to_string(kUpdateMinSize - 1)))));
  EXPECT_EQ(manifest_refusal(tiny, "0.4.9", before),
            "the manifest lists varnock-file at 102399 bytes, outside what a program can be");
  const ReleaseManifest huge = read_release_manifest(
      manifest("2027-01-16T00:00:00Z",
               whole(asset("varnock", std::to_string(kUpdateMaxDownloadBytes + 1)))));
  // One byte above the download limit is refused as well.
  EXPECT_NE(manifest_refusal(huge, "0.4.9", before), std::nullopt);
}

}  // namespace
}  // namespace varnock
