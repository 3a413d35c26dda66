// The uplink's backlog: every message from the moment the daemon gave it
// until JetStream acknowledged it, in order, bounded.
//
//   front                                                       back
//   [ sent, some acked | sent ... | unsent ... ]  [ spool file ... ]
//     ^ popped once acked from the front  ^ cursor   newer, on disk
//
// Memory holds the oldest messages, up to Limits::memoryBytes; beyond that
// new messages go to the spool (when there is one) and are read back into
// memory, in order, as memory drains. A message for which neither has room
// is dropped and counted as a loss of its stream; before the next message
// that is kept, the backlog adds a loss record (made by the LossRecordMaker)
// at that place, so a reader learns of the gap where it happened. Loss
// records go in beyond the limit (one per gap, so they stay few).
//
// Acknowledgements come by message id and may come out of order; a message
// is popped once it and every one before it is acknowledged. Rewind makes
// every unacknowledged message unsent again (after a reconnect or an
// error), so they go out again in their order; JetStream's duplicate window
// drops the ones it already holds.
//
// Thread safety: none; the publisher guards it with its lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "apps/nats/message.h"
#include "apps/nats/spool.h"

namespace quorl::nats {

class Backlog {
 public:
  struct Limits {
    size_t memoryBytes = 64u << 20;
    std::string spoolPath;  // empty: no spool
    uint64_t spoolBytes = 1ull << 30;
    std::string robot;  // whose records the spool may hold
  };
  // Cumulative losses per wire id, since the backlog began.
  using LossCounts = std::array<uint64_t, 256>;
  // Makes the loss record that tells `counts` (and which wires rose since
  // the previous record: `since`).
  using LossRecordMaker = std::function<Message(const LossCounts& counts, const LossCounts& since)>;

  Backlog(Limits limits, LossRecordMaker makeLoss);
  // Opens the spool, when one is asked for. False with *error.
  bool Open(std::string* error);

  // Takes `m` at the back; false when it was dropped (and counted).
  bool Push(Message&& m);
  // Adds the pending loss record now, if a message was dropped since the
  // last one (at the end of a run).
  void FlushLoss();

  // The next unsent message, moved to the sent ones; null when none.
  const Message* NextToSend();
  // Acknowledgement of the sent message with this id; false for an id
  // that is not among the sent ones (a late ack after a Rewind).
  bool Ack(const std::string& id);
  void Rewind();
  // Takes the message NextToSend returned last off the backlog unsent, as
  // if acknowledged (one the NATS protocol could not carry).
  void DiscardLastSent();

  size_t inMemory() const { return entries_.size(); }
  size_t memoryBytes() const { return bytes_; }
  uint64_t spooled() const { return spool_ ? spool_->bytes() : 0; }
  size_t unsent() const { return entries_.size() - cursor_ + (spool_ && !spool_->empty()); }
  bool empty() const { return entries_.empty() && (!spool_ || spool_->empty()); }
  uint64_t dropped() const { return dropped_; }
  // Spool records skipped as damaged (not this uplink's).
  uint64_t damagedSpoolRecords() const { return spool_ ? spool_->damaged() : 0; }

  const LossCounts& losses() const { return lost_; }
  // A problem of the spool (damaged records, a write failure), once.
  std::string TakeSpoolProblem();

 private:
  struct Entry {
    Message message;
    bool acked = false;
  };
  bool Fits(const Message& m) const { return bytes_ + m.Bytes() <= limits_.memoryBytes; }
  void Append(Message&& m);
  void Refill();
  void PopAcked();
  void NoteSpoolProblem();
  void CountDropped(const Message& m);

  Limits limits_;
  LossRecordMaker makeLoss_;
  std::unique_ptr<Spool> spool_;
  std::deque<Entry> entries_;
  size_t cursor_ = 0;  // entries_[cursor_] is the first unsent
  size_t bytes_ = 0;
  LossCounts lost_{};
  LossCounts sinceRecord_{};
  bool lossPending_ = false;
  uint64_t dropped_ = 0;
  std::string spoolProblem_;
};

}  // namespace quorl::nats
