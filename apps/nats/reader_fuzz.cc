// libFuzzer target: JetStream messages with headers are untrusted (anyone who
// may publish into the subjects can send anything). Whatever the subjects,
// headers and payloads, the reader must never crash, must tell packets only
// of robots with a robot's name, at most one per message, each with its
// message's payload, and every field text it gives must be valid JSON.
//
// Input: messages separated by 0xFF bytes. In each, the first line is the
// subject, the lines after it "Name: value" headers up to an empty line, and
// everything after that the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "apps/nats/naming.h"
#include "apps/nats/reader.h"

namespace {

struct Parsed {
  std::string subject;
  std::map<std::string, std::string> headers;
  std::string_view payload;
};

Parsed Parse(std::string_view m) {
  Parsed p;
  size_t eol = m.find('\n');
  p.subject = std::string(m.substr(0, eol));
  size_t at = eol == std::string_view::npos ? m.size() : eol + 1;
  while (at < m.size()) {
    eol = m.find('\n', at);
    const std::string_view line = m.substr(at, eol == std::string_view::npos ? m.npos : eol - at);
    at = eol == std::string_view::npos ? m.size() : eol + 1;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    p.headers[std::string(line.substr(0, colon))] = std::string(value);
  }
  p.payload = m.substr(at);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view expected;  // the payload of the message being handled
  uint64_t packetsOfThisMessage = 0;
  quorl::nats::Reader::Callbacks on;
  on.packet = [&](std::string_view robot, const quorl::host::SessionPacket& p) {
    std::string why;
    if (!quorl::nats::CheckRobotName(robot, &why)) abort();
    if (++packetsOfThisMessage > 1) abort();
    if (p.packet.size != expected.size() ||
        (p.packet.size > 0 &&
         reinterpret_cast<const char*>(p.packet.payload) != expected.data())) {
      abort();
    }
    std::string fields;
    if (p.fields.AppendJson(&fields) && !nlohmann::json::accept(fields)) abort();
    return true;
  };
  on.loss = [&](std::string_view robot, const quorl::host::LossEvent& e, bool) {
    std::string why;
    if (!quorl::nats::CheckRobotName(robot, &why) || e.totals == nullptr) abort();
  };
  quorl::nats::Reader reader(quorl::nats::ReaderConfig{}, std::move(on));
  size_t begin = 0;
  uint64_t messages = 0;
  while (begin <= input.size()) {
    size_t end = input.find('\xff', begin);
    if (end == std::string_view::npos) end = input.size();
    const Parsed m = Parse(input.substr(begin, end - begin));
    expected = m.payload;
    packetsOfThisMessage = 0;
    reader.Handle(m.subject, m.headers, reinterpret_cast<const uint8_t*>(m.payload.data()),
                  m.payload.size());
    ++messages;
    begin = end + 1;
  }
  if (reader.messages() != messages) abort();
  return 0;
}
