// The bridge's own page: a single-page application (the stream table, live
// plots, the log) bundled from web/ at build time and embedded in the binary,
// served over plain HTTP on the WebSocket's port. The page connects back to
// the same port as a Foxglove viewer.
//
// Only the embedded files are served, each under its one exact path ("/" is
// index.html; a query string is ignored). Nothing is percent-decoded or
// normalised, so no request can name anything else: "/../x", "/%2e%2e/x",
// "//app.js" and "/app.js/" are all 404. GET and HEAD only; any other method
// is 405 with Allow.
//
// Thread safety: all functions are pure; the files are constants.
#pragma once

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <ostream>
#include <span>
#include <string_view>

namespace quorl::foxglove {

struct PageFile {
  std::string_view path;         // "/index.html"
  std::string_view contentType;  // "text/html; charset=utf-8"
  std::string_view body;
};

// The embedded files (generated from web/ at build time).
std::span<const PageFile> PageFiles();

// What to answer a plain HTTP request: a status, and for 200 the file. For
// HEAD the caller sends the file's length but not its bytes.
struct PageAnswer {
  boost::beast::http::status status = boost::beast::http::status::not_found;
  const PageFile* file = nullptr;  // set for 200
  std::string_view text;           // a short reason otherwise
};

PageAnswer AnswerPage(boost::beast::http::verb method, std::string_view target);

}  // namespace quorl::foxglove
