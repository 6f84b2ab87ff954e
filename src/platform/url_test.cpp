#include "platform/url.h"

#include <gtest/gtest.h>

#include <tuple>

namespace varnock {
namespace {

TEST(RedactUrl, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:s3cret@host:8443/api/series4/heartbeat",
       "https://user:***@host:8443/api/series4/heartbeat"},
      {"http://user:p@ss@host/x?y=z", "http://user:***@host/x?y=z"},
      {"http://user:@host/", "http://user:***@host/"},
      {"user:pw@host/path", "user:***@host/path"},
      {"//user:pw@host:1/heartbeat", "//user:***@host:1/heartbeat"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
      {"http://host/?next=http://u:p@other/", "http://host/?next=http://u:p@other/"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(redact_url(url), expected) << url;
}

TEST(RedactUrl, ScrubsTheUrlAndThePasswordFromATextThatQuotesThem) {
  const std::string url = "http://ops:hunter2@backend/api";
  EXPECT_EQ(redact_url_in_text("cannot reach http://ops:hunter2@backend/api (hunter2)", url),
            "cannot reach http://ops:***@backend/api (***)");
  EXPECT_EQ(redact_url_in_text("nothing secret", "http://host/"), "nothing secret");
}

TEST(UrlWithPath, DropsTheBaseTrailingSlashesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:1", "http://h:1/health"},
      {"http://h:1/", "http://h:1/health"},
      {"http://h:1/qmr///", "http://h:1/qmr/health"},
      {"", "/health"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(url_with_path(base, "/health"), want) << base;
  EXPECT_EQ(url_with_path("http://h//", ""), "http://h");
}

TEST(HasSchemePart, IsAColonBeforeTheFirstSlash) {
  EXPECT_TRUE(has_scheme_part("http://host/x"));
  EXPECT_TRUE(has_scheme_part("localhost:8080/api"));
  EXPECT_TRUE(has_scheme_part("mailto:someone"));
  EXPECT_FALSE(has_scheme_part("host/api:v1"));
  EXPECT_FALSE(has_scheme_part("127.0.0.1/api"));
  EXPECT_FALSE(has_scheme_part("   "));
  EXPECT_FALSE(has_scheme_part(""));
}

TEST(HasHost, NeedsANameBetweenTheSchemeAndThePath) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8000/api/series4/heartbeat", true},
      {"https://user:pw@backend/x", true},
      {"http://[::1]:8200", true},
      {"http://h", true},
      {"http:///127.0.0.1:8000/api/series4/heartbeat", false},
      {"http:///hb", false},
      {"http://", false},
      {"http://:8000/x", false},
      {"http://user:pw@/x", false},
      {"http://[]:80/", false},
      {"http://?q=1", false},
      {"127.0.0.1:8000/x", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(has_host(url), expected) << url;
}

TEST(SameServerAddress, IgnoresSpellingButNotTheServer) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://10.0.0.5:8200", "http://10.0.0.5:8200", true},
      {"HTTP://QMR.Example:8200/", "http://qmr.example:8200", true},
      {"http://qmr.example:80", "http://qmr.example", true},
      {"https://qmr.example:443/x//", "https://qmr.example/x", true},
      {"http://user:secret@qmr.example", "http://qmr.example", true},
      {"http://qmr.example:443", "https://qmr.example", false},
      {"http://qmr.example:8200", "https://qmr.example:8200", false},
      {"http://qmr.example:8200", "http://qmr.example:8201", false},
      {"http://qmr.example/A", "http://qmr.example/a", false},
      {"http://qmr.example", "http://qmr2.example", false},
      {"qmr.example", "qmr.example", false},
      {"", "", false},
  };
  for (const auto& [a, b, expected] : cases) {
    EXPECT_EQ(same_server_address(a, b), expected) << a << " / " << b;
    EXPECT_EQ(same_server_address(b, a), expected) << b << " / " << a;
  }
}

}  // namespace
}  // namespace varnock
