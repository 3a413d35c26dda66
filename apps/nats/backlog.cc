#include "apps/nats/backlog.h"

#include <utility>

namespace quorl::nats {

size_t Message::Bytes() const {
  size_t n = sizeof(Message) + subject.size() + id.size() + payload.size();
  for (const auto& [name, value] : headers)
    n += name.size() + value.size() + 2 * sizeof(std::string);
  return n;
}

const std::string* Message::Header(const char* name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

Backlog::Backlog(Limits limits, LossRecordMaker makeLoss)
    : limits_(std::move(limits)), makeLoss_(std::move(makeLoss)) {}

bool Backlog::Open(std::string* error) {
  if (limits_.spoolPath.empty()) return true;
  spool_ = std::make_unique<Spool>();
  if (!spool_->Open(limits_.spoolPath, limits_.spoolBytes, limits_.robot, error)) {
    spool_.reset();
    return false;
  }
  Refill();
  return true;
}

void Backlog::Append(Message&& m) {
  bytes_ += m.Bytes();
  entries_.push_back(Entry{std::move(m), false});
}

// A message that could not be kept: a packet's loss goes into the next
// loss record.
void Backlog::CountDropped(const Message& m) {
  if (!m.countsAsLoss) return;
  ++lost_[m.wire];
  ++sinceRecord_[m.wire];
  lossPending_ = true;
  ++dropped_;
}

bool Backlog::Push(Message&& m) {
  // Order: once anything waits in the spool, newer messages queue behind it.
  const bool toSpool = spool_ && (!spool_->empty() || !Fits(m));
  const bool kept = toSpool ? spool_->Fits(m) : Fits(m);
  if (!kept) {
    CountDropped(m);
    return false;
  }
  if (lossPending_) FlushLoss();
  if (toSpool) {
    if (spool_->Append(m)) return true;
    NoteSpoolProblem();
    CountDropped(m);
    return false;
  }
  Append(std::move(m));
  return true;
}

void Backlog::FlushLoss() {
  if (!lossPending_) return;
  lossPending_ = false;
  Message record = makeLoss_(lost_, sinceRecord_);
  record.countsAsLoss = false;
  sinceRecord_ = {};
  // Beyond the limit, and behind whatever the spool holds: the record
  // belongs where the gap is, which is behind everything already kept. Only
  // a spool that cannot be written puts it in memory (early, not lost).
  if (spool_ && !spool_->empty() && spool_->Append(record, true)) return;
  if (spool_) NoteSpoolProblem();
  Append(std::move(record));
}

void Backlog::Refill() {
  if (!spool_) return;
  Message m;
  while (!spool_->empty() && bytes_ < limits_.memoryBytes) {
    if (!spool_->Next(&m)) break;
    Append(std::move(m));
    m = Message{};
  }
  NoteSpoolProblem();
}

const Message* Backlog::NextToSend() {
  while (cursor_ < entries_.size() && entries_[cursor_].acked) ++cursor_;
  if (cursor_ == entries_.size()) Refill();
  if (cursor_ == entries_.size()) return nullptr;
  return &entries_[cursor_++].message;
}

bool Backlog::Ack(const std::string& id) {
  for (size_t i = 0; i < cursor_; ++i) {
    Entry& e = entries_[i];
    if (!e.acked && e.message.id == id) {
      e.acked = true;
      PopAcked();
      return true;
    }
  }
  return false;
}

void Backlog::DiscardLastSent() {
  if (cursor_ == 0) return;
  entries_[cursor_ - 1].acked = true;
  PopAcked();
}

void Backlog::PopAcked() {
  while (!entries_.empty() && entries_.front().acked) {
    bytes_ -= entries_.front().message.Bytes();
    entries_.pop_front();
    // After a Rewind, acknowledged entries may lie beyond the cursor.
    if (cursor_ > 0) --cursor_;
  }
}

void Backlog::Rewind() {
  // Acked entries behind an unacked one stay acked: they are stored, and
  // sending them again would only be dropped as duplicates.
  cursor_ = 0;
  while (cursor_ < entries_.size() && entries_[cursor_].acked) ++cursor_;
}

void Backlog::NoteSpoolProblem() {
  std::string problem = spool_->TakeError();
  if (!problem.empty() && spoolProblem_.empty()) spoolProblem_ = std::move(problem);
}

std::string Backlog::TakeSpoolProblem() { return std::exchange(spoolProblem_, std::string()); }

}  // namespace quorl::nats
