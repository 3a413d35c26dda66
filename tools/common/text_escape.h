// How the tools show a producer's bytes as one line of text (quorl-recv
// --text, quorl-tail): printable ASCII stays as it is; a backslash becomes
// "\\"; tab, line feed and carriage return become "\t", "\n", "\r"; every
// other byte "\xHH". So one packet is always one line, and no byte reaches
// the terminal as a control sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorl::cli {

void AppendEscaped(const uint8_t* data, size_t size, std::string* out);

}  // namespace quorl::cli
