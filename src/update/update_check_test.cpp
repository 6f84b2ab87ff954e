/*
 * Tests the update check against a local UpdateServer: version parsing and ordering, the
 * release-list address, Gitea release lists and plain version files, failures that end as no
 * update, the User-Agent and redirects, and the source chosen from the configuration. The fixture
 * pairs an UpdaterHome, whose lines() are the updater log lines and whose write_config sets the
 * configuration, with the server. Each case publishes a body, runs one check, and compares both
 * the result and the log lines that check added.
 */
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "loopback_server.h"
#include "update/update_test_support.h"

namespace varnock {
namespace {

using test::UpdaterHome;
using test::UpdateServer;
using Lines = std::vector<std::string>;

TEST(VersionTuple, Table) {
  // Only lower-case "v" is stripped, so in "V1.2.3" the field "V1" is not a number and gives 0. A
  // fourth field is dropped, a missing one is 0, "1..3" has an empty middle field, and a too-large
  // first field saturates at INT64_MAX rather than wrapping.
  const std::vector<std::pair<std::string, VersionTriple>> cases = {
      {"0.4.1", {0, 4, 1}},
      {"v0.4.1", {0, 4, 1}},
      {"vv1.2.3", {1, 2, 3}},
      {"V1.2.3", {0, 2, 3}},
      {"0.5", {0, 5, 0}},
      {"0.4.10", {0, 4, 10}},
      {"1.0.0-beta", {1, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"", {0, 0, 0}},
      {" 1 . +2 .-3", {1, 2, -3}},
      {"1_0.2", {10, 2, 0}},
      {"1..3", {1, 0, 3}},
      {"99999999999999999999.1", {INT64_MAX, 1, 0}},
  };
  for (const auto& [text, triple] : cases) EXPECT_EQ(version_tuple(text), triple) << text;
  // The triples compare field by field as std::array does, so 0.4.10 is newer than 0.4.9, although
  // the text "0.4.10" sorts before "0.4.9".
  EXPECT_GT(version_tuple("0.5"), version_tuple("0.4.1"));
  EXPECT_GT(version_tuple("0.4.10"), version_tuple("0.4.9"));
  EXPECT_EQ(version_tuple("v0.4.1"), version_tuple("0.4.1"));
}

TEST(GiteaApiUrl, FilledFromTheBuildConstants) {
  EXPECT_EQ(gitea_api_url("https://git.example", "acme", "varnock"),
            "https://git.example/api/v1/repos/acme/varnock/releases?limit=1&page=1");
  EXPECT_EQ(gitea_api_url(), gitea_api_url(kGiteaBase, kGiteaUser, "varnock"));
  // The address is the base followed by "/api/...", so a base ending in "/" would put "//" into
  // every release-list address.
  EXPECT_EQ(std::string(kGiteaBase).back() == '/', false);
}

class UpdateCheck : public ::testing::Test {
 protected:
  // Built afresh on each call from the program's defaults, with the version pinned to 0.4.1 and
  // the release list pointed at this test server, so no case sees changes made by another.
  UpdaterContext context() const {
    UpdaterContext c = default_updater_context();
    c.version = "0.4.1";
    c.gitea_api_url = gitea_api_url(server_.base(), "acme", "varnock");
    return c;
  }
  std::string manifest_url() const {
    return server_.base() + "/api/updates/varnock/" + release_manifest_name();
  }

  UpdaterHome home_;
  UpdateServer server_;
};

TEST_F(UpdateCheck, GiteaReleaseLists) {
  struct Case {
    std::string releases;
    UpdateCheckResult expected;
    Lines lines;
  };
  // One release for both platforms: each takes the manifest of its own platform, letter case
  // aside, and no program or other file.
  const std::string both_platforms =
      R"([{"tag_name": "v0.5.0", "assets": [
           {"name": "Varnock-Setup.exe", "browser_download_url": "{base}/setup"},
           {"name": "varnock.exe", "browser_download_url": "{base}/dl/varnock.exe"},
           {"name": "varnock-linux-x86_64", "browser_download_url": "{base}/dl/linux"},
           {"name": "Varnock-Release-Windows-x64.manifest", "browser_download_url": "{base}/dl/w"},
           {"name": "varnock-release-linux-x86_64.MANIFEST", "browser_download_url": "{base}/dl/l"}]},
          {"tag_name": "v0.6.0", "assets": []}])";
  // The expected asset depends on the build's platform. The published manifest names differ from
  // release_manifest_name() only in letter case, so each platform finds its own manifest and takes
  // neither the .exe, the bare program nor the setup.
  const bool windows = release_manifest_name() == "varnock-release-windows-x64.manifest";
  const std::string missing =
      "Newer release 0.5 found but no valid " + release_manifest_name() + " asset";
  // Only the first release of the list counts, so the later v0.6.0 is ignored; "{base}" in an
  // address becomes the server's base. A newer tag without a matching asset comes back alone with
  // one log line, and the running version logs why there is no update. A release without a tag, an
  // empty list, null, an empty object and 0 give no update and no line.
  const std::vector<Case> cases = {
      {both_platforms, {"v0.5.0", server_.base() + (windows ? "/dl/w" : "/dl/l")}, {}},
      {R"([{"tag_name": "0.5", "assets": [{"name": "varnock.zip"},
          {"name": "varnock-0.5.exe"}, {"name": "varnock-linux"}]}])",
       {"0.5", ""},
       {missing}},
      {R"([{"tag_name": "0.5"}])", {"0.5", ""}, {missing}},
      {R"([{"tag_name": "v0.4.1", "assets": [{"name": "varnock.exe"}]}])",
       {},
       {"No update: server offers v0.4.1, running 0.4.1"}},
      {R"([{"assets": [{"name": "a.exe"}]}])", {}, {}},
      {"[]", {}, {}},
      {"null", {}, {}},
      {"{}", {}, {}},
      {"0", {}, {}},
  };
  for (const Case& c : cases) {
    server_.publish("releases.json", c.releases);
    const size_t before = home_.lines().size();
    EXPECT_EQ(check_for_update_gitea(context()), c.expected) << c.releases;
    const Lines lines = home_.lines();
    EXPECT_EQ(Lines(lines.begin() + static_cast<long>(before), lines.end()), c.lines) << c.releases;
  }
}

TEST_F(UpdateCheck, GiteaFailuresAreLoggedAsNoUpdate) {
  // Each malformed body ends as an empty result with one failure line naming the fault. A key
  // given twice is refused rather than resolved, since taking the first or the last tag would
  // offer 0.4.0 or 9.0.0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "the release list is not JSON: "},
      {"{\"a\": 1}", "the release list is not a JSON array"},
      {"[5]", "the latest release is not a JSON object"},
      {R"([{"tag_name": 7}])", "the latest release tag_name is not a string"},
      {R"([{"tag_name": "1.0", "assets": {"name": "a.exe"}}])", "assets are not a JSON array"},
      {R"([{"tag_name": "1.0", "assets": [{"name": null}, "x"]}])",
       "an asset is not a JSON object"},
      {"[\"\xff\"]", "the release list is not UTF-8 text"},
      {R"([{"tag_name": "0.4.0", "tag_name": "9.0.0", "assets": []}])",
       "the release list is ambiguous: the key \"tag_name\" appears twice in one object"},
  };
  for (const auto& [body, detail] : cases) {
    server_.publish("releases.json", body);
    EXPECT_EQ(check_for_update_gitea(context()), UpdateCheckResult{}) << body;
    const std::string line = home_.lines().back();
    EXPECT_EQ(line.rfind("check_for_update (gitea) failed: ", 0), 0u) << line;
    EXPECT_NE(line.find(detail), std::string::npos) << line;
  }
}

TEST_F(UpdateCheck, GiteaReleaseMadeByTheReferenceServer) {
  // No releases.json is published here. The expected result shows the server's own release list
  // offering v0.5.1 with the manifest beside version.txt; the program file published next to it is
  // not what the check takes.
  server_.publish("version.txt", "v0.5.1\n");
  server_.publish(release_manifest_name(), "signed manifest");
  server_.publish("varnock-linux-x86_64", "a program");
  EXPECT_EQ(check_for_update_gitea(context()), (UpdateCheckResult{"v0.5.1", manifest_url()}));
}

TEST_F(UpdateCheck, GiteaUnreachableOrFailureStatus) {
  UpdaterContext c = context();
  c.gitea_api_url = gitea_api_url(server_.base(), "acme", "other-repo");  // answered with 404
  EXPECT_EQ(check_for_update_gitea(c), UpdateCheckResult{});
  EXPECT_NE(home_.lines().back().find("HTTP 404 Not Found for url: "), std::string::npos)
      << home_.lines().back();
  c.gitea_api_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/x";
  EXPECT_EQ(check_for_update_gitea(c), UpdateCheckResult{});
  EXPECT_EQ(home_.lines().back().rfind("check_for_update (gitea) failed: ", 0), 0u);
}

TEST_F(UpdateCheck, CustomServer) {
  struct Case {
    std::string version_file;
    std::string base;
    UpdateCheckResult expected;
  };
  // Version files are trimmed of spaces, tabs, CR LF and the UTF-8 no-break space, and any number
  // of trailing slashes on the base gives the same manifest address. A blank or empty file, and
  // the running version, give no update.
  const std::vector<Case> cases = {
      {" 0.5.0 \r\n", server_.base(), {"0.5.0", manifest_url()}},
      {"v1.0.0", server_.base() + "///", {"v1.0.0", manifest_url()}},
      {"\xc2\xa0 0.5.0\t", server_.base() + "/", {"0.5.0", manifest_url()}},
      {" \r\n\t ", server_.base(), {}},
      {"", server_.base(), {}},
      {"0.4.1", server_.base(), {}},
  };
  for (const Case& c : cases) {
    server_.publish("version.txt", c.version_file);
    EXPECT_EQ(check_for_update_url(c.base, context()), c.expected) << c.version_file;
  }
  // Nothing offered says nothing; an offer that is not newer says so.
  EXPECT_EQ(home_.lines(), Lines{"No update: server offers 0.4.1, running 0.4.1"});
}

TEST_F(UpdateCheck, CustomServerFailures) {
  // An empty base is skipped before any request is made; then come a 404 and a version file whose
  // last byte is not UTF-8, each logged and read as no update.
  EXPECT_EQ(check_for_update_url("", context()), UpdateCheckResult{});
  EXPECT_EQ(home_.lines().back(), "update_source=url but update_url is empty \u2014 skipping");
  // Nothing published: 404.
  EXPECT_EQ(check_for_update_url(server_.base(), context()), UpdateCheckResult{});
  EXPECT_EQ(home_.lines().back().rfind("check_for_update (url mode) failed: HTTP 404", 0), 0u)
      << home_.lines().back();
  server_.publish("version.txt", "0.5.\xff");
  EXPECT_EQ(check_for_update_url(server_.base(), context()), UpdateCheckResult{});
  EXPECT_EQ(home_.lines().back(),
            "check_for_update (url mode) failed: the version file is not UTF-8 text");
}

TEST_F(UpdateCheck, RequestsCarryTheUserAgentAndFollowRedirects) {
  std::string agent;
  // The first address only redirects. The User-Agent is recorded where the body is served, so the
  // test shows the header is also sent on the followed request.
  test::LoopbackServer redirecting([&](httplib::Server& s) {
    s.Get("/api/updates/varnock/version.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/moved/version.txt");
    });
    s.Get("/moved/version.txt", [&](const httplib::Request& req, httplib::Response& res) {
      agent = req.get_header_value("User-Agent");
      res.set_content("0.9.0", "text/plain");
    });
  });
  EXPECT_EQ(check_for_update_url(redirecting.base_url(), context()).tag, "0.9.0");
  EXPECT_EQ(agent, "varnock/0.4.1");
}

TEST_F(UpdateCheck, ConfiguredSource) {
  server_.publish("version.txt", "0.5.0");
  server_.publish("releases.json", R"([{"tag_name": "0.6.0", "assets": [{"name": ")" +
                                       release_manifest_name() +
                                       R"(", "browser_download_url": "{base}/gitea.exe"}]}])");
  const UpdateCheckResult from_url{"0.5.0", manifest_url()};
  const UpdateCheckResult from_gitea{"0.6.0", server_.base() + "/gitea.exe"};
  // The configured address has spaces around it and a trailing slash; the url cases still expect
  // manifest_url().
  const std::string url = "\"update_url\": \" " + server_.base() + "/ \"";
  struct Case {
    std::string config;
    CheckTrigger trigger;
    UpdateCheckResult expected;
    std::string source;
  };
  // The source value is trimmed and read without letter case (" URL ", "Disabled"). An unknown
  // "off" and an absent key both ask Gitea, and the log line still names "off". A backend request
  // overrides "disabled", using update_url when one is set and Gitea otherwise.
  const std::vector<Case> cases = {
      {"{\"update_source\": \" URL \", " + url + "}", CheckTrigger::Scheduled, from_url, "url"},
      {"{\"update_source\": \"off\", " + url + "}", CheckTrigger::Scheduled, from_gitea, "off"},
      {"{" + url + "}", CheckTrigger::Scheduled, from_gitea, "gitea"},
      {"{\"update_source\": \"Disabled\", " + url + "}", CheckTrigger::Scheduled, {}, "disabled"},
      {"{\"update_source\": \"disabled\", " + url + "}", CheckTrigger::BackendRequest, from_url,
       "disabled"},
      {"{\"update_source\": \"disabled\"}", CheckTrigger::BackendRequest, from_gitea, "disabled"},
  };
  for (const Case& c : cases) {
    home_.write_config(c.config);
    const size_t before = home_.lines().size();
    EXPECT_EQ(check_for_update(context(), c.trigger), c.expected) << c.config;
    // With updates disabled, the schedule's checks write nothing at all.
    if (c.source == "disabled" && c.trigger == CheckTrigger::Scheduled) {
      EXPECT_EQ(home_.lines().size(), before);
      continue;
    }
    EXPECT_EQ(home_.lines().at(before),
              "Checking for update (source=" + c.source + ", version=0.4.1, trigger=" +
                  (c.trigger == CheckTrigger::Scheduled ? "schedule" : "backend") + ")")
        << c.config;
  }
}

TEST_F(UpdateCheck, UnreadableConfigurationFallsBackToGitea) {
  server_.publish("releases.json", R"([{"tag_name": "0.6.0", "assets": [{"name": ")" +
                                       release_manifest_name() +
                                       R"(", "browser_download_url": "{base}/gitea.exe"}]}])");
  const UpdateCheckResult from_gitea{"0.6.0", server_.base() + "/gitea.exe"};
  EXPECT_EQ(check_for_update(context()), from_gitea);  // no configuration file
  // The last nests deeper than any reader of the file accepts, the updater's included: it
  // would choose "url" if it were read.
  const std::string deep =
      "{\"update_source\": \"url\", \"update_url\": \"http://x\", \"a\": " + std::string(600, '[') +
      std::string(600, ']') + "}";
  // The bad files are a list instead of an object, a cut-off object, a UTF-8 byte-order mark
  // before "{}", and nesting 600 levels deep.
  for (const std::string& bad : {std::string("[1]"), std::string("{\"update_source\": "),
                                 std::string("\xEF\xBB\xBF{}"), deep}) {
    home_.write_config(bad);
    EXPECT_EQ(check_for_update(context()), from_gitea) << bad.substr(0, 60);
  }
  const Lines lines = home_.lines();
  // Five checks, counting the one with no file, each write a read-failure line and then their
  // start line: ten lines in all. The nesting message is the fifth check's first line, at index 8.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines[8].find("nests deeper than 512 levels"), std::string::npos) << lines[8];
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i].rfind("config read failed in check_for_update: ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(" \u2014 defaulting to gitea"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i + 1], "Checking for update (source=gitea, version=0.4.1, trigger=schedule)");
  }
}

}  // namespace
}  // namespace varnock
