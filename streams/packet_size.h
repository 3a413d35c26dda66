// The largest packet, in bytes: what a producer may write into a stream, what
// a stream's layout may describe and what the daemon sends its host in one
// record. One number for all three, because a packet travels whole from the
// ring to the host; the producer's C header states it again as
// QUORL_MAX_PACKET_SIZE, checked equal where the producer library is built.
#pragma once

#include <cstdint>

namespace quorl {

constexpr uint32_t kMaxPacketSize = 102400;

}  // namespace quorl
