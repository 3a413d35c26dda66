#include "apps/foxglove/page.h"

namespace quorl::foxglove {

namespace http = boost::beast::http;

PageAnswer AnswerPage(http::verb method, std::string_view target) {
  PageAnswer answer;
  if (method != http::verb::get && method != http::verb::head) {
    answer.status = http::status::method_not_allowed;
    answer.text = "only GET and HEAD are served here";
    return answer;
  }
  // The query (the page keeps its own state in the fragment, which never
  // reaches the server, but a link may carry one) does not choose a file.
  const size_t query = target.find('?');
  std::string_view path = target.substr(0, query);
  if (path == "/") path = "/index.html";
  for (const PageFile& file : PageFiles()) {
    if (file.path == path) {
      answer.status = http::status::ok;
      answer.file = &file;
      return answer;
    }
  }
  answer.status = http::status::not_found;
  answer.text = "no such file: the page is at /";
  return answer;
}

}  // namespace quorl::foxglove
