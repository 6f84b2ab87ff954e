/*
 * Tests HttpClient against servers on this machine: an httplib server for well-formed replies, and
 * a raw server whose RawBehaviour sets how it misbehaves. Each test builds an HttpRequest, sends
 * it with HttpClient::send and checks which side of the HttpResult came back, along with its
 * status, reason, body, headers, failure kind and description. Handlers run on the server's own
 * thread, so every value they record is written and read under a mutex. Several tests count server
 * requests or connections to show that a refused address never reached the server, that a
 * connection was reused, or that a request was sent again exactly once.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "env_guard.h"
#include "loopback_server.h"

namespace varnock {
namespace {

using test::LoopbackServer;
using test::RawBehaviour;
using test::RawLoopbackServer;
using Seconds = std::chrono::duration<double>;

// Returns the value of the entry find gives for name, or an empty string when there is none, so a
// missing header and an empty one compare alike.
std::string header_of(const httplib::Headers& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// A plain GET whose timeout, 5 seconds unless given, bounds connecting and each wait rather than
// the whole exchange; callers change the other fields themselves.
HttpRequest get(const std::string& url, double timeout = 5.0) {
  HttpRequest r;
  r.url = url;
  r.timeout_seconds = timeout;
  return r;
}

// Statuses 404 and 500 still come back as responses, not failures, each with the reason phrase of
// its status line and its body as sent.
TEST(HttpClient, ResponseForEveryStatusWithReasonHeadersAndBody) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Unit", "UM11719");
      res.set_content("hello", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>boom</html>", "text/html");
    });
  });
  struct Case {
    std::string path;
    int status;
    std::string reason;
    std::string body;
  };
  // One client serves every case, so later requests may go over a kept-alive connection.
  HttpClient http;
  for (const Case& c :
       {Case{"/ok", 200, "OK", "hello"}, Case{"/missing", 404, "Not Found", "no such thing"},
        Case{"/broken", 500, "Internal Server Error", "<html>boom</html>"}}) {
    SCOPED_TRACE(c.path);
    const HttpResult r = http.send(get(server.base_url() + c.path));
    // The text after << is built only when the assertion fails, which is exactly when failure() is
    // non-null.
    ASSERT_TRUE(r.ok()) << r.failure()->description;
    EXPECT_EQ(r.response()->status, c.status);
    EXPECT_EQ(r.response()->reason, c.reason);
    EXPECT_EQ(r.response()->body, c.body);
  }
  const HttpResult r = http.send(get(server.base_url() + "/ok"));
  ASSERT_TRUE(r.ok());
  // Lookup ignores case both ways: x-UNIT finds X-Unit, and content-type finds the header that
  // set_content added.
  EXPECT_EQ(r.response()->header("x-UNIT"), "UM11719");
  EXPECT_EQ(r.response()->header("content-type"), "text/plain");
  EXPECT_EQ(r.response()->header("X-Absent"), std::nullopt);
}

// The client must add no Expect, Accept or User-Agent of its own, must give the exact body length,
// and must pass the caller's headers on unchanged.
TEST(HttpClient, SendsOnlyTheCallersHeadersAndTheWholeBody) {
  std::mutex mutex;
  httplib::Headers seen;
  std::string seen_body;
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/in", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen = req.headers;
      seen_body = req.body;
      res.set_content("{}", "application/json");
    });
  });
  HttpClient http;
  HttpRequest r;
  r.method = "POST";
  r.url = server.base_url() + "/in";
  // Large enough that curl would otherwise ask for "100-continue".
  r.body = std::string(200000, 'x') + "end";
  r.headers = {{"Content-Type", "application/json"}};
  // The body is 200000 plus the 3 bytes of "end", so Content-Length must read 200003.
  ASSERT_TRUE(http.send(r).ok());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen_body, r.body);
    EXPECT_EQ(seen.count("Expect"), 0u);
    EXPECT_EQ(seen.count("Accept"), 0u);
    EXPECT_EQ(seen.count("User-Agent"), 0u);
    EXPECT_EQ(header_of(seen, "Content-Type"), "application/json");
    EXPECT_EQ(header_of(seen, "Content-Length"), std::to_string(r.body.size()));
  }

  // The same client and request are sent a second time, and the handler replaces seen, so the
  // checks below see only this request.
  r.body = "a=b";
  r.headers = {{"Accept", "application/json"}, {"User-Agent", "varnock/qmr-forwarder"}};
  ASSERT_TRUE(http.send(r).ok());
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.count("Content-Type"), 0u);  // no form type made up for a bare body
  EXPECT_EQ(header_of(seen, "Accept"), "application/json");
  EXPECT_EQ(header_of(seen, "User-Agent"), "varnock/qmr-forwarder");
}

// The server records each request's source port; three equal ports mean all three requests used
// one kept-alive connection.
TEST(HttpClient, ReusesTheConnectionBetweenRequests) {
  std::mutex mutex;
  std::vector<int> client_ports;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      client_ports.push_back(req.remote_port);
      res.set_content("x", "text/plain");
    });
  });
  HttpClient http;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http.send(get(server.base_url() + "/")).ok());
  std::lock_guard lock(mutex);
  ASSERT_EQ(client_ports.size(), 3u);
  EXPECT_EQ(client_ports[0], client_ports[1]);
  EXPECT_EQ(client_ports[1], client_ports[2]);
}

// With follow_redirects false the 302 itself is the response; set to true, the same request ends
// at /new with 200 and the new body.
TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/old",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    s.Get("/new", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("moved here", "text/plain");
    });
  });
  HttpClient http;
  HttpRequest r = get(server.base_url() + "/old");
  HttpResult plain = http.send(r);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.response()->status, 302);
  r.follow_redirects = true;
  HttpResult followed = http.send(r);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed.response()->status, 200);
  EXPECT_EQ(followed.response()->reason, "OK");
  EXPECT_EQ(followed.response()->body, "moved here");
}

// A body handed to a sink arrives whole, in pieces, and is not kept in the response; the limit
// and a sink that refuses end the exchange as receive failures.
TEST(HttpClient, BodySinkTakesTheBodyPieceByPiece) {
  // Fills 1 MiB with varying bytes, i * 7 % 251 (byte 40 is 280 % 251 = 29, byte 0 is a zero
  // byte), so a piece dropped, repeated or reordered, or a byte cut at a zero, breaks the equality
  // check.
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/old", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/big");
      // The redirect carries a body of its own; received equalling content shows that only the
      // final body reached the sink.
      res.set_content("a redirect's own body", "text/plain");
    });
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      // Each call writes at most 64 KiB, so the 1 MiB body takes at least 16 writes.
      res.set_content_provider(content.size(), "application/octet-stream",
                               [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(content.data() + offset,
                                                   std::min<size_t>(length, 65536));
                               });
    });
  });
  HttpClient http;
  std::string received;
  int pieces = 0;
  HttpRequest r = get(server.base_url() + "/old");
  r.follow_redirects = true;
  r.body_sink = [&](std::string_view piece) {
    received += piece;
    ++pieces;
    return true;
  };
  HttpResult whole = http.send(r);
  ASSERT_TRUE(whole.ok()) << whole.failure()->description;
  EXPECT_EQ(whole.response()->status, 200);
  // The sink took the whole body, so the response body stays empty.
  EXPECT_EQ(whole.response()->body, "");
  EXPECT_TRUE(received == content) << received.size();
  EXPECT_GT(pieces, 1);

  received.clear();
  // The 1 MiB reply now exceeds a 1000-byte limit. received was cleared first, so its size shows
  // the sink was handed no more than the limit.
  r.max_body_bytes = 1000;
  HttpResult too_long = http.send(r);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.failure()->kind, HttpFailureKind::Receive);
  EXPECT_EQ(too_long.failure()->description, "the reply is longer than 1000 bytes");
  EXPECT_LE(received.size(), 1000u);

  // The limit is off again and the sink refuses the first piece, which ends the exchange as a
  // receive failure with a description of its own.
  r.max_body_bytes = 0;
  r.body_sink = [](std::string_view) { return false; };
  HttpResult refused = http.send(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure()->kind, HttpFailureKind::Receive);
  EXPECT_EQ(refused.failure()->description, "the reply could not be stored");
}

TEST(HttpClient, FailuresBeforeTheRequestWentOutAreConnectOrSend) {
  // A loopback port expected to be closed, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  HttpClient http;
  // Each address fails before anything is sent: a closed port, an ftp scheme, an empty host, a
  // bare scheme, no scheme at all, and a name under the reserved .invalid domain, which does not
  // resolve.
  for (const std::string& url :
       {refused + "/health", std::string("ftp://127.0.0.1/file"), std::string("http:///no-host"),
        std::string("http://"), std::string("no scheme at all"),
        std::string("http://host.invalid/")}) {
    SCOPED_TRACE(url);
    // Three seconds bound each connect or resolve attempt, so no case can hang the test.
    const HttpResult r = http.send(get(url, 3.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure()->kind, HttpFailureKind::ConnectOrSend);
    EXPECT_FALSE(r.failure()->description.empty());
  }
  // Only the closed port is checked for wording: its description must mention the refusal.
  const HttpResult r = http.send(get(refused, 3.0));
  EXPECT_NE(r.failure()->description.find("refused"), std::string::npos)
      << r.failure()->description;
}

// curl would guess "http://" for an address typed without one; the program must not, or a
// settings Test could say "Connected!" for a heartbeat address the agent then refuses.
TEST(HttpClient, AddressWithoutHttpOrHttpsSchemeIsRefusedBeforeConnecting) {
  int requests = 0;
  std::mutex mutex;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++requests;
      res.set_content("ok", "text/plain");
    });
  });
  // Host and port with no scheme, localhost likewise, and http: without the two slashes must each
  // be refused as connect-or-send failures.
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  HttpClient http;
  const std::string localhost = "localhost:" + std::to_string(server.port());
  for (const std::string& url :
       {host_port + "/health", localhost + "/health", "http:" + host_port + "/health"}) {
    SCOPED_TRACE(url);
    const HttpResult r = http.send(get(url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure()->kind, HttpFailureKind::ConnectOrSend);
    EXPECT_FALSE(r.failure()->description.empty());
  }
  {
    std::lock_guard lock(mutex);
    // A count of zero shows that none of the refused addresses reached the server.
    EXPECT_EQ(requests, 0);
  }
  // Scheme letters in any case are fine.
  const HttpResult r = http.send(get("HTTP://" + host_port + "/health"));
  ASSERT_TRUE(r.ok()) << r.failure()->description;
  EXPECT_EQ(r.response()->status, 200);
}

// curl reads "http:///127.0.0.1:8000/x" as host 127.0.0.1 and "http:///hb" as host "hb".
TEST(HttpClient, AddressWithoutHostIsRefusedBeforeConnecting) {
  int requests = 0;
  std::mutex mutex;
  LoopbackServer server([&](httplib::Server& s) {
    // The pattern matches every path, so any request that slipped through would be counted.
    s.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++requests;
      res.set_content("ok", "text/plain");
    });
  });
  const std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  const std::string port = std::to_string(server.port());
  HttpClient http;
  // Each form has an empty host: three slashes, an uppercase scheme with three slashes, only a
  // colon and port, credentials before an empty host, four slashes, and three slashes before a
  // bare word. Each description must say "no host".
  for (const std::string& url :
       {"http:///" + host_port + "/api/series4/heartbeat", "HTTPS:///" + host_port + "/health",
        "http://:" + port + "/health", "http://user:pw@:" + port + "/health",
        "http:////" + host_port + "/health", std::string("http:///hb")}) {
    SCOPED_TRACE(url);
    const HttpResult r = http.send(get(url, 3.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure()->kind, HttpFailureKind::ConnectOrSend);
    EXPECT_NE(r.failure()->description.find("no host"), std::string::npos)
        << r.failure()->description;
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests, 0);
  }
  const HttpResult r = http.send(get("http://user@" + host_port + "/health?next=http:///x"));
  ASSERT_TRUE(r.ok()) << r.failure()->description;
  EXPECT_EQ(r.response()->status, 200);
}

// With a 1-second timeout and a server built with NeverAnswer, the failure is Receive with no
// status, and it arrives after about the timeout: at least 0.9 s and under 3 s.
TEST(HttpClient, ServerThatNeverAnswersEndsWithinTheTimeout) {
  RawLoopbackServer server(RawBehaviour::NeverAnswer);
  HttpClient http;
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = http.send(get(server.base_url() + "/", 1.0));
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure()->kind, HttpFailureKind::Receive);
  EXPECT_EQ(r.failure()->status, 0);
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 3.0);
}

TEST(HttpClient, FailuresAfterTheRequestWentOutAreReceive) {
  struct Case {
    const char* name;
    RawBehaviour behaviour;
    std::string reply;
    int status;
    bool cut_short;
  };
  // The cut-short reply announces 100 bytes but sends the 9 of "only part", so the 200 status is
  // kept and body_cut_short is set. The garbage reply has no valid status line, so status stays 0.
  const Case cases[] = {
      {"closed without reply", RawBehaviour::CloseWithoutReply, "", 0, false},
      {"reset", RawBehaviour::ResetAfterRequest, "", 0, false},
      {"body cut short", RawBehaviour::SendReplyThenClose,
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", 200, true},
      {"garbage instead of a status line", RawBehaviour::SendReplyThenClose, "SPAM SPAM\r\n\r\n", 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so no connection carries over from one case to the
    // next.
    RawLoopbackServer server(c.behaviour, c.reply);
    HttpClient http;
    // A POST with a body, so each failure happens after the request went out.
    HttpRequest r = get(server.base_url() + "/db/import/idf_file", 2.0);
    r.method = "POST";
    r.body = "payload";
    const HttpResult result = http.send(r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure()->kind, HttpFailureKind::Receive) << result.failure()->description;
    EXPECT_EQ(result.failure()->status, c.status);
    EXPECT_EQ(result.failure()->body_cut_short, c.cut_short);
    EXPECT_FALSE(result.failure()->description.empty());
  }
}

// Ten bytes, one every 150 ms, take about 1.5 s, three times the 0.5 s timeout. Each gap is under
// 0.5 s, so nothing is cut, and an elapsed time over 1.0 s shows the exchange outlasted the
// timeout.
TEST(HttpClient, SlowButSteadyDownloadLongerThanTheTimeoutIsNotCut) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 10) {
              sink.done();
              return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            sink.write("x", 1);
            return true;
          });
    });
  });
  HttpClient http;
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = http.send(get(server.base_url() + "/slow", 0.5));
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.ok()) << r.failure()->description;
  EXPECT_EQ(r.response()->body, std::string(10, 'x'));
  EXPECT_GT(elapsed, 1.0);
}

// The first chunk arrives, then 1.2 s of silence exceeds the 0.5 s timeout. The failure is
// Receive, keeps the 200 from the status line already received, and its description mentions
// Timeout.
TEST(HttpClient, StalledDownloadIsCutAfterTheTimeoutKeepingTheStatus) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1200));
          sink.done();
          return true;
        }
        sink.write("first", 5);
        return true;
      });
    });
  });
  HttpClient http;
  const HttpResult r = http.send(get(server.base_url() + "/stall", 0.5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure()->kind, HttpFailureKind::Receive);
  EXPECT_EQ(r.failure()->status, 200);
  EXPECT_NE(r.failure()->description.find("Timeout"), std::string::npos)
      << r.failure()->description;
}

// A request that fails on a kept-alive connection before any answer came (the server dropped it
// as the request arrived) goes once more on a new connection: many requests in a row, none fails.
TEST(HttpClient, RequestOnADroppedKeptAliveConnectionIsSentOnceMoreOnANewOne) {
  // Built with AnswerOnceThenResetOnReuse and a fixed 2-byte JSON reply.
  test::RawLoopbackServer server(
      test::RawBehaviour::AnswerOnceThenResetOnReuse,
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
  HttpClient client;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    HttpRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/api/series4/heartbeat";
    request.body = "{\"n\": " + std::to_string(i) + "}";
    request.timeout_seconds = 5;
    const HttpResult result = client.send(request);
    ASSERT_TRUE(result.ok()) << result.failure()->description;
    EXPECT_EQ(result.response()->status, 200);
  }
  // Twenty successes over twenty connections: each request that met a dropped kept-alive
  // connection went through on a fresh one.
  EXPECT_EQ(server.connections(), 20);
}

// A new connection that fails is not tried again: the failure is the server's answer.
TEST(HttpClient, FailureOnANewConnectionIsNotRepeated) {
  test::RawLoopbackServer server(test::RawBehaviour::ResetAfterRequest);
  HttpClient client;
  HttpRequest request;
  request.url = server.base_url() + "/";
  request.timeout_seconds = 5;
  EXPECT_FALSE(client.send(request).ok());
  // One connection counted shows the reset on a fresh connection was not followed by another
  // attempt.
  EXPECT_EQ(server.connections(), 1);
}

// A failure names the proxy from the environment that the request went through, as libcurl
// chooses it, so that a proxy that is down is not taken for the server. Each case runs with a
// proxy that answers (whether the request gets through shows whether libcurl used it) and with
// one that is down (the failure must name it exactly then).
TEST(HttpClient, AFailureNamesTheProxyItWentThrough) {
  // Answers any path with {}, so used as a proxy it lets the request succeed.
  LoopbackServer live([](httplib::Server& s) {
    s.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
  });
  const std::string live_proxy = "127.0.0.1:" + std::to_string(live.port());
  const std::string dead_proxy = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
  // The target is a closed port, so a success can only mean the request went through the live
  // proxy.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/health";
  struct Case {
    const char* variable;  // where the proxy is named
    const char* no_proxy;
    bool through;
  };
  for (const Case c :
       {Case{"http_proxy", "", true}, Case{"all_proxy", "", true}, Case{"ALL_PROXY", "", true},
        Case{"http_proxy", "*", false}, Case{"http_proxy", "localhost, 127.0.0.1", false},
        Case{"http_proxy", "example.com,0.0.1", true}, Case{"", "", false}}) {
    SCOPED_TRACE(std::string(c.variable) + " | " + c.no_proxy);
    for (const std::string& proxy : {live_proxy, dead_proxy}) {
      test::EnvGuard env;
      // Both spellings of every proxy variable are cleared first, so only the variable under test
      // is in effect.
      for (const char* name : {"http_proxy", "HTTP_PROXY", "HTTPS_PROXY", "https_proxy",
                               "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        env.unset(name);
      }
      if (*c.variable) env.set(c.variable, proxy);
      if (*c.no_proxy) env.set("no_proxy", c.no_proxy);
      HttpClient client;
      const HttpResult result = client.send(get(url));
      if (proxy == live_proxy) {
        EXPECT_EQ(result.ok(), c.through) << "libcurl's own choice";
      } else {
        ASSERT_FALSE(result.ok());
        // With the proxy that is down, the failure names it exactly as set when the request went
        // through it, and is empty when the request went direct.
        EXPECT_EQ(result.failure()->proxy, c.through ? dead_proxy : "");
      }
    }
  }
}

}  // namespace
}  // namespace varnock
