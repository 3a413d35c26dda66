// The bridge's page over plain HTTP, from raw sockets on loopback to a
// server in this process: the embedded files, and what else a client may
// send (paths that try to leave the embedded set, other methods, huge
// headers), which never gets anything but a refusal.
#include "apps/foxglove/page.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "apps/foxglove/server.h"
#include "apps/foxglove/test_client.h"

namespace quorl::foxglove {
namespace {

namespace http = boost::beast::http;
using testing::Client;
using testing::RawExchange;

// A response taken apart for the checks. A status of 0 matches no expected code, so a reply that
// cannot be parsed fails the test that asked for it.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A whole HTTP/1.1 response (the server closes after it), or status 0.
Reply Parse(const std::string& bytes) {
  Reply r;
  const size_t end = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 404 Not Found" gives "404".
  r.status = std::stoi(bytes.substr(9, 3));
  size_t at = bytes.find("\r\n") + 2;
  // The last header line ends exactly at the blank line's first CRLF, so its step of two moves
  // past the end and stops the loop. A response without headers starts past the end and skips the
  // loop.
  while (at < end) {
    const size_t eol = bytes.find("\r\n", at);
    const std::string line = bytes.substr(at, eol - at);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7f may have.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Skips the blanks after the colon, so "Content-Length: 5" is stored as "5". A header sent
    // twice keeps its last value.
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = eol + 2;
  }
  r.body = bytes.substr(end + 4);
  return r;
}

// Gives each test a running server of its own on loopback, since gtest builds a new fixture object
// per test. Requests are written as raw bytes, so targets and methods that an HTTP library might
// tidy up or refuse reach the server as they stand.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.bind = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel runs do not clash; the tests read the
    // real one from port().
    o.port = 0;
    o.viewer.handshakeTimeout = std::chrono::milliseconds(2000);
    server_ = std::make_unique<Server>(o);
    std::string error;
    // A fatal failure in SetUp keeps the test body from running against a server that did not
    // start.
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // Sends one request on a connection of its own and parses the answer. A connection left open is
  // recorded as a failure, but the reply is still returned, so the caller's checks also report.
  Reply Ask(const std::string& request) {
    bool closed = false;
    Reply r = Parse(RawExchange(server_->port(), request, 3000, &closed));
    EXPECT_TRUE(closed) << request.substr(0, 80);  // one answer per connection
    return r;
  }

  // Neither argument is checked or escaped, which is what lets the tests send an unknown method or
  // a backslash.
  static std::string Get(const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  std::unique_ptr<Server> server_;
};

TEST_F(PageTest, EveryEmbeddedFileIsServedWhole) {
  const std::map<std::string, std::string> types = {{"/index.html", "text/html"},
                                                    {"/app.js", "text/javascript"},
                                                    {"/app.css", "text/css"},
                                                    {"/favicon.svg", "image/svg+xml"}};
  std::set<std::string> seen;
  for (const PageFile& file : PageFiles()) {
    seen.insert(std::string(file.path));
    // The comparisons below would prove little for an empty body, and the search for file contents
    // in refusals would match everywhere.
    ASSERT_FALSE(file.body.empty()) << file.path;
    for (const std::string& target : {std::string(file.path), std::string(file.path) + "?x=1"}) {
      Reply r = Ask(Get("GET", target));
      EXPECT_EQ(r.status, 200) << target;
      EXPECT_EQ(r.body, file.body) << target;
      EXPECT_EQ(r.headers["content-length"], std::to_string(file.body.size())) << target;
      // Compares only the start, so a charset may follow the type. A path that is not in the table
      // makes at() throw, which also fails the test.
      EXPECT_EQ(r.headers["content-type"].rfind(types.at(std::string(file.path)), 0), 0u)
          << target << ": " << r.headers["content-type"];
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
      EXPECT_NE(r.headers["content-security-policy"].find("connect-src 'self'"), std::string::npos);
    }
    // HEAD: the same length, no bytes.
    Reply head = Ask(Get("HEAD", std::string(file.path)));
    EXPECT_EQ(head.status, 200) << file.path;
    EXPECT_EQ(head.headers["content-length"], std::to_string(file.body.size()));
    EXPECT_EQ(head.body, "") << file.path;
  }
  std::set<std::string> expected;
  for (const auto& [path, type] : types) expected.insert(path);
  // Comparing whole sets catches both an expected file that is not embedded and an embedded one
  // that is not listed.
  EXPECT_EQ(seen, expected);

  // "/" is the page, and the page names only files that are served.
  const Reply root = Ask(Get("GET", "/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, AnswerPage(http::verb::get, "/index.html").file->body);
  // Group 1 is the text between the quotes of a src or href attribute.
  const std::regex ref(R"re((?:src|href)="([^"]*)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(root.body.begin(), root.body.end(), ref);
       it != std::sregex_iterator(); ++it, ++refs) {
    // The page is expected to use relative names: "app.js" becomes "/app.js", while "/app.js"
    // would become "//app.js" and fail.
    const std::string path = "/" + (*it)[1].str();
    EXPECT_TRUE(seen.count(path)) << "the page refers to " << path << ", which is not served";
  }
  // Without a minimum, a pattern that matched nothing would pass the loop unnoticed.
  EXPECT_GE(refs, 3);
}

TEST_F(PageTest, RequestsOutsideTheEmbeddedFilesAreRefused) {
  // Each row is a raw request and the status it must get. Two path lengths bracket the header
  // limit: 6000 characters are still looked up and give 404, while 20000 give 431.
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"parent directory", Get("GET", "/../index.html"), 404},
      {"parent, deeper", Get("GET", "/a/../../etc/passwd"), 404},
      {"encoded dots", Get("GET", "/%2e%2e/%2e%2e/etc/passwd"), 404},
      {"encoded slash", Get("GET", "/..%2findex.html"), 404},
      {"encoded slash in a name", Get("GET", "/%2findex.html"), 404},
      {"encoded name", Get("GET", "/app%2ejs"), 404},
      {"double slash", Get("GET", "//app.js"), 404},
      {"trailing slash", Get("GET", "/app.js/"), 404},
      {"dot segment", Get("GET", "/./app.js"), 404},
      {"backslash", Get("GET", "/..\\index.html"), 404},
      {"NUL byte encoded", Get("GET", "/index.html%00.js"), 404},
      {"a directory", Get("GET", "/web/"), 404},
      {"absolute form", Get("GET", "http://127.0.0.1/app.js"), 404},
      {"not a path", Get("GET", "app.js"), 404},
      {"a long path", Get("GET", "/" + std::string(6000, 'a')), 404},
      {"POST", Get("POST", "/"), 405},
      {"PUT", Get("PUT", "/index.html"), 405},
      {"DELETE", Get("DELETE", "/app.js"), 405},
      {"OPTIONS", Get("OPTIONS", "*"), 405},
      {"PATCH", Get("PATCH", "/"), 405},
      {"TRACE", Get("TRACE", "/"), 405},
      {"an unknown method", Get("BREW", "/"), 405},
      {"HEAD of no file", Get("HEAD", "/../index.html"), 404},
      {"POST with a body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"huge header", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      {"many headers",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string h;
             // The lines are 8 to 11 bytes each and come to 20890 bytes together, so many small
             // headers are refused just as one huge header is.
             for (int i = 0; i < 2000; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
             return h;
           }() +
           "\r\n",
       431},
      {"huge path", Get("GET", "/" + std::string(20000, 'a')), 431},
      {"GET with a body", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"chunked GET", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Reply r = Ask(c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.what;
    if (c.request.rfind("HEAD ", 0) == 0) {
      EXPECT_EQ(r.body, "") << c.what;  // a length, but no bytes
      EXPECT_NE(r.headers["content-length"], "0") << c.what;
    } else {
      EXPECT_EQ(r.body.rfind("quorl-bridge: ", 0), 0u) << c.what << ": " << r.body;
    }
    if (c.status == 405) {
      EXPECT_EQ(r.headers["allow"], "GET, HEAD") << c.what;
    }
    // Nothing of a file in a refusal.
    for (const PageFile& file : PageFiles()) {
      // The first 40 bytes of a file stand for its contents.
      EXPECT_EQ(r.body.find(file.body.substr(0, 40)), std::string::npos) << c.what;
    }
  }
  // The WebSocket is still served beside it.
  auto viewer = Client::Open(server_->port());
  ASSERT_TRUE(viewer);
  // Opened after all the refusals on the same server, so it also shows that none of them stopped
  // it.
  EXPECT_TRUE(viewer->NextOp("serverInfo"));
}

}  // namespace
}  // namespace quorl::foxglove
