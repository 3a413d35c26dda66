// How quorl-tail shows a packet: one line, "<stream id> <timestamp> <payload>".
//
// Text (the default): the payload's bytes with one final line end left out
// (a packet holding "QR:started\n" shows as "QR:started"); backslash, tab,
// CR, LF and every byte outside printable ASCII escaped (\\ \t \r \n \xHH),
// so one packet is always one line. Hex: the bytes as two lowercase hex
// digits each, separated by spaces. A packet too large to copy shows as
// "[N bytes not shown]". An empty payload leaves the line at its two numbers.
#pragma once

#include <string>

#include "tools/tail/region_reader.h"

namespace quorl::tail {

std::string FormatPacket(const Packet& packet, bool hex);

}  // namespace quorl::tail
