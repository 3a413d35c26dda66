/*
 * Passes calls on to an inner sink while queueing a copy of each packet for a thread that writes
 * it to an MCAP file as JSON. OnPacket finds or makes the stream's definition, then fills a ring
 * slot under the mutex; Run swaps the slot out and writes it without the lock. Definitions are
 * append-only and are named by index, so queued packets keep the description they arrived with.
 * Finish drains the ring and joins the thread before it touches the writer itself.
 */
#include "tools/recv/mcap_sink.h"

#include <algorithm>

#include "host/json_schema.h"
#include "host/json_text.h"
#include "tools/common/cli.h"

namespace quorl::recv {

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(100);

// Signed, floating-point and array fields do not count even when the name matches, so such a
// stream falls back to the packet count.
bool IsCounter(const LayoutField& f) {
  if (f.array || (f.name != "seq" && f.name != "sequence" && f.name != "counter")) return false;
  return f.type == FieldType::kU8 || f.type == FieldType::kU16 || f.type == FieldType::kU32 ||
         f.type == FieldType::kU64;
}

}  // namespace

Status McapSink::Open(const std::string& path, std::unique_ptr<PacketSink> inner, Options options,
                      std::function<void(const std::string&)> report,
                      std::unique_ptr<McapSink>* sink) {
  sink->reset();
  if (options.writer.library.empty()) options.writer.library = cli::VersionLine("quorl-recv");
  std::unique_ptr<McapSink> made(
      new McapSink(std::move(inner), std::move(options), std::move(report)));
  if (Status s = made->writer_.Open(path, made->options_.writer); !s.ok()) {
    // The caller reports the error; a sink that never opened has nothing
    // to finish, and must not report it again as it goes.
    made->finished_ = true;
    return s;
  }
  // Started only once the file is open. The raw pointer stays good because moving the unique_ptr
  // below does not move the object.
  made->thread_ = std::thread([raw = made.get()] { raw->Run(); });
  *sink = std::move(made);
  return Status::Ok();
}

McapSink::McapSink(std::unique_ptr<PacketSink> inner, Options options,
                   std::function<void(const std::string&)> report)
    : inner_(std::move(inner)), options_(std::move(options)), report_(std::move(report)) {
  // With no slots the ring would count as full for each packet and nothing would reach the file.
  if (options_.queueMessages == 0) options_.queueMessages = 1;
  ring_.resize(options_.queueMessages);
  robots_.push_back(std::make_unique<Robot>());
  robot_ = robots_.back().get();
  streams_ = &robot_->streams;
}

void McapSink::OnRobot(std::string_view robot) {
  inner_->OnRobot(robot);
  // The usual case, a packet from the same robot as before, needs no search. Robots are held by
  // pointer, so robot_ and streams_ stay valid when robots_ grows.
  if (robot == robot_->name) return;
  auto it = std::find_if(robots_.begin(), robots_.end(),
                         [&](const std::unique_ptr<Robot>& r) { return r->name == robot; });
  if (it == robots_.end()) {
    // The first robot takes the daemon's place ("" until a robot is named).
    if (robots_.size() == 1 && robots_[0]->name.empty()) {
      robots_[0]->name.assign(robot);
      it = robots_.begin();
    } else {
      robots_.push_back(std::make_unique<Robot>());
      robots_.back()->name.assign(robot);
      it = robots_.end() - 1;
    }
  }
  robot_ = it->get();
  streams_ = &robot_->streams;
}

McapSink::~McapSink() {
  // Finish must run even if the owner forgot it: destroying a thread that is still joinable
  // terminates the process.
  if (!finished_) Finish(Clock::now());
}

uint64_t McapSink::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return droppedTotal_;
}

size_t McapSink::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

// Remembers the description in `s`, for OnPacket to compare the next packets with, and appends a
// new definition. Earlier definitions stay, since items still in the queue refer to them by index.
void McapSink::Define(Stream* s, const host::SessionPacket& packet) {
  const host::StreamInfo* info = packet.info;
  s->defined = true;
  s->described = info != nullptr;
  s->name = info ? info->name : "";
  s->encoding = info ? info->encodingName : "";
  s->layout = info ? info->layoutText : "";
  s->units = info ? info->units : "";
  s->hasCounter = false;
  if (info != nullptr && info->HasLayout()) {
    for (const LayoutField& f : info->layout.fields) {
      if (!IsCounter(f)) continue;
      s->hasCounter = true;
      s->counterOffset = f.offset;
      s->counterSize = std::min<uint32_t>(f.Size(), 4);  // the low 32 bits
      break;
    }
  }

  Definition d;
  d.wire = packet.packet.stream;
  d.described = info != nullptr;
  if (info != nullptr) d.info = *info;
  d.topic = host::TopicOf(info, d.wire);
  // For example, stream "imu" of robot "r1" gets the topic "r1/imu", so equal stream names on two
  // robots stay apart.
  if (!robot_->name.empty()) d.topic = robot_->name + "/" + d.topic;
  host::MessageSchema schema = host::SchemaFor(info, d.wire);
  d.schemaName = std::move(schema.name);
  d.schemaText = std::move(schema.text);
  d.metadata = {{"wire", std::to_string(d.wire)}};
  if (!robot_->name.empty()) d.metadata.push_back({"robot", robot_->name});
  if (info != nullptr) {
    d.metadata.push_back({"id", std::to_string(info->id)});
    d.metadata.push_back({"encoding", info->encodingName});
    if (!info->layoutText.empty()) d.metadata.push_back({"layout", info->layoutText});
    if (!info->units.empty()) d.metadata.push_back({"units", info->units});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The index is the size before the push. The lock is needed because Run copies from this vector,
  // which may reallocate here.
  s->definition = static_cast<uint32_t>(definitions_.size());
  definitions_.push_back(std::move(d));
}

void McapSink::OnPacket(const host::SessionPacket& packet, uint64_t recvMicros) {
  // Since this sink's own Wants is true for every packet, the inner sink's choice has to be
  // applied here.
  if (inner_->Wants(packet)) inner_->OnPacket(packet, recvMicros);

  Stream& s = (*streams_)[packet.packet.stream];
  const host::StreamInfo* info = packet.info;
  // A stream that gains or loses its catalog entry, or whose name, encoding, layout or units
  // change, gets a new definition and so a new channel.
  const bool same = s.defined && s.described == (info != nullptr) &&
                    (info == nullptr || (s.name == info->name && s.encoding == info->encodingName &&
                                         s.layout == info->layoutText && s.units == info->units));
  if (!same) Define(&s, packet);
  ++s.packets;

  uint32_t sequence = static_cast<uint32_t>(s.packets);
  // A payload too short to hold the counter keeps the packet count as its sequence.
  if (s.hasCounter && packet.packet.size >= s.counterOffset + s.counterSize) {
    sequence = 0;
    for (uint32_t i = 0; i < s.counterSize; ++i) {
      // The counter is read as little-endian: bytes 0x34 0x12 of a U16 give 0x34 | 0x12 << 8 =
      // 0x1234, or 4660.
      sequence |= uint32_t{packet.packet.payload[s.counterOffset + i]} << (8 * i);
    }
  }
  // Copied before the lock is taken, so the writer thread never waits for the copy.
  payload_.assign(reinterpret_cast<const char*>(packet.packet.payload), packet.packet.size);
  const int64_t publish =
      packet.hasUtc ? packet.utcNs : static_cast<int64_t>(packet.robotUs * 1000);

  std::lock_guard<std::mutex> lock(mutex_);
  if (!writeError_.empty()) return;  // the file is lost already; said once
  // Either limit drops the packet. One payload larger than queueBytes is dropped even when the
  // queue is empty.
  if (count_ == ring_.size() || bytes_ + payload_.size() > options_.queueBytes) {
    ++s.dropped;
    ++droppedTotal_;
    return;
  }
  // The slot after the last waiting one, wrapping round: with 16384 slots, head_ 16382 and count_
  // 3 it is 16385 % 16384 = 1.
  Item& item = ring_[(head_ + count_) % ring_.size()];
  item.definition = s.definition;
  item.sequence = sequence;
  item.logTime = recvMicros * 1000;
  item.publishTime = publish > 0 ? static_cast<uint64_t>(publish) : 0;
  item.robotUs = packet.robotUs;
  item.utcNs = packet.utcNs;
  item.hasUtc = packet.hasUtc;
  item.payload.swap(payload_);  // the slot's old buffer comes back for the next packet
  bytes_ += item.payload.size();
  // The writer waits only on an empty queue, so only the first item needs to wake it.
  if (count_++ == 0) wake_.notify_one();
}

void McapSink::OnLoss(const host::LossEvent& event) {
  inner_->OnLoss(event);
  Stream& s = (*streams_)[event.wire];
  // An event without totals leaves the last known counts standing.
  if (event.totals != nullptr) {
    s.written = event.totals->written;
    s.sent = event.totals->sent;
    s.lost = event.totals->lost;
  }
}

void McapSink::OnCatalog(const host::Session& session) {
  inner_->OnCatalog(session);
  // Kept because Finish writes the metadata without a session at hand.
  hello_ = session.hello();
  // Entries are replaced by wire id but not removed, so a stream that has left the catalog still
  // appears in the file's metadata.
  for (const host::StreamInfo& info : session.catalog()) {
    auto it = std::find_if(catalogSeen_.begin(), catalogSeen_.end(),
                           [&](const host::StreamInfo& seen) { return seen.wire == info.wire; });
    if (it == catalogSeen_.end()) {
      catalogSeen_.push_back(info);
    } else {
      *it = info;
    }
  }
}

void McapSink::SetError(const Status& status) {
  if (status.ok()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first error is the one kept; those after it are often just its consequences.
  if (writeError_.empty()) writeError_ = status.Message();
}

// Takes one item per round and ends when closing_ is set and the queue is empty. Both `state` and
// `item` live on this thread's stack, so they need no lock.
void McapSink::Run() {
  WriterState state;
  Item item;
  for (;;) {
    bool have = false, failed = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait is bounded so that the chunk age check below still runs about every 100 ms when
      // no packets come. A wake without an item simply falls through to that check.
      if (count_ == 0 && !closing_) wake_.wait_for(lock, kIdleWait);
      if (count_ > 0) {
        Item& slot = ring_[head_];
        item.definition = slot.definition;
        item.sequence = slot.sequence;
        item.logTime = slot.logTime;
        item.publishTime = slot.publishTime;
        item.robotUs = slot.robotUs;
        item.utcNs = slot.utcNs;
        item.hasUtc = slot.hasUtc;
        // The slot gets the buffer of the item written before, which OnPacket later swaps into
        // payload_; buffers thus circulate instead of being allocated per packet.
        item.payload.swap(slot.payload);
        head_ = (head_ + 1) % ring_.size();
        --count_;
        bytes_ -= item.payload.size();
        have = true;
        failed = !writeError_.empty();
        // Definitions only grow, and each is made before its first item.
        for (size_t i = state.definitions.size(); i < definitions_.size(); ++i) {
          // Copied so that WriteItem can read it without the lock while Define appends to the
          // shared vector.
          state.definitions.push_back(definitions_[i]);
          state.channels.push_back(0);
        }
      } else if (closing_) {
        return;  // all is written
      }
    }
    // Writing happens outside the lock, so the receiving thread only ever
    // waits for a slot's swap.
    if (have && !failed) {
      if (options_.beforeWrite) options_.beforeWrite();
      WriteItem(item, &state);
    }
    // A chunk open for chunkAge is written even while packets are few, so a
    // run that is killed loses at most about that much.
    if (writer_.chunkOpen() && Clock::now() - state.chunkOpened >= options_.chunkAge) {
      SetError(writer_.CloseChunk());
    }
  }
}

// Adds the channel at a definition's first packet, then rebuilds the packet from the item and
// writes its JSON.
void McapSink::WriteItem(const Item& item, WriterState* state) {
  const Definition& d = state->definitions[item.definition];
  uint16_t& channel = state->channels[item.definition];
  if (channel == 0) {
    // One schema record per distinct schema; one channel per definition.
    uint16_t& schema = state->schemas[d.schemaName + '\0' + d.schemaText];
    if (schema == 0) schema = writer_.AddSchema(d.schemaName, "jsonschema", d.schemaText);
    channel = writer_.AddChannel(schema, d.topic, "json", d.metadata);
  }
  // The packet again, as the session gave it, for its JSON message.
  host::SessionPacket p;
  p.packet.stream = d.wire;
  p.packet.size = static_cast<uint32_t>(item.payload.size());
  // Points into the item, which must stay unchanged until the JSON is made.
  p.packet.payload = reinterpret_cast<const uint8_t*>(item.payload.data());
  p.info = d.described ? &d.info : nullptr;
  p.name = d.described ? std::string_view(d.info.name) : std::string_view();
  p.robotUs = item.robotUs;
  p.utcNs = item.utcNs;
  p.hasUtc = item.hasUtc;
  if (d.described && d.info.HasLayout()) {
    p.fields =
        host::Fields(host::Fields::Kind::kStruct, &d.info.layout, p.packet.payload, p.packet.size);
  } else if (d.described && d.info.encoding == Encoding::kJson) {
    p.fields = host::Fields(host::Fields::Kind::kJson, nullptr, p.packet.payload, p.packet.size);
  }
  // Cleared, not replaced, so the string's capacity serves the next message.
  state->json.clear();
  host::AppendMessageJson(p, &state->json);

  const bool wasOpen = writer_.chunkOpen();
  SetError(
      writer_.Write({channel, item.sequence, item.logTime, item.publishTime,
                     reinterpret_cast<const uint8_t*>(state->json.data()), state->json.size()}));
  // Only the step from no open chunk to an open one restarts the age; later messages do not put
  // off the chunk's closing.
  if (!wasOpen && writer_.chunkOpen()) state->chunkOpened = Clock::now();
}

void McapSink::Tick(Clock::time_point now) {
  inner_->Tick(now);
  uint64_t dropped;
  std::string error;
  {
    // Copies are taken under the lock, and reporting happens after it, so a slow report_ does not
    // hold up the writer.
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = droppedTotal_;
    error = writeError_;
  }
  if (!error.empty() && failure_.empty()) {
    failure_ = error;
    failureTold_ = true;
    report_("mcap: " + error + "; nothing more is written to the file");
  }
  // Reports the increase since the last report: with 100 told and 150 dropped by now, the line
  // says 50 packets, 150 in all.
  if (dropped > droppedReported_) {
    report_("mcap: " + std::to_string(dropped - droppedReported_) +
            " packets not written to the file: its writer fell behind (" + std::to_string(dropped) +
            " in all)");
    droppedReported_ = dropped;
  }
}

// The file's "quorl" metadata: JSON written as every output writes it
// (host/json_text.h).
namespace {

void Key(const char* key, std::string* out) {
  // A comma goes before each member but the first, told by the opening brace. `out` must not be
  // empty, as back() needs a character.
  if (out->back() != '{') out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

void StringMember(const char* key, std::string_view value, std::string* out) {
  Key(key, out);
  host::AppendJsonString(value, out);
}

template <typename T>
void NumberMember(const char* key, T value, std::string* out) {
  Key(key, out);
  out->append(std::to_string(value));
}

}  // namespace

std::string McapSink::MetadataCatalog() const {
  std::string out = "[";
  for (const host::StreamInfo& s : catalogSeen_) {
    // Size 1 means only the opening bracket is there, so no comma is due.
    if (out.size() > 1) out.push_back(',');
    out.push_back('{');
    NumberMember("wire", s.wire, &out);
    NumberMember("id", s.id, &out);
    NumberMember("type", s.type, &out);
    NumberMember("pid", s.pid, &out);
    StringMember("program", s.program, &out);
    StringMember("name", s.name, &out);
    StringMember("encoding", s.encodingName, &out);
    StringMember("layout", s.layoutText, &out);
    StringMember("units", s.units, &out);
    out.push_back('}');
  }
  return out + "]";
}

std::string McapSink::MetadataLoss() const {
  std::string out = "[";
  for (const auto& robot : robots_) {
    for (size_t wire = 0; wire < robot->streams.size(); ++wire) {
      const Stream& s = robot->streams[wire];
      // Each robot has 256 slots, one per possible wire id; those with no packets, drops or daemon
      // count are left out.
      if (s.packets == 0 && s.written == 0 && s.dropped == 0) continue;
      // The daemon's counts are those of its latest loss record, which may be
      // up to a second older than the last packet received.
      if (out.size() > 1) out.push_back(',');
      out.push_back('{');
      NumberMember("wire", wire, &out);
      StringMember("name", s.name, &out);
      NumberMember("received", s.packets, &out);
      NumberMember("not_in_file", s.dropped, &out);
      NumberMember("daemon_written", s.written, &out);
      NumberMember("daemon_sent", s.sent, &out);
      NumberMember("daemon_lost", s.lost, &out);
      if (!robot->name.empty()) StringMember("robot", robot->name, &out);
      out.push_back('}');
    }
  }
  return out + "]";
}

void McapSink::Finish(Clock::time_point now) {
  // Marked finished at once, so the destructor does not run the steps again.
  if (finished_) return;
  finished_ = true;
  inner_->Finish(now);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the change cannot slip between the writer's check and its wait,
    // which would lose the wake.
    closing_ = true;
  }
  wake_.notify_one();
  // From here on writer_ is used by this thread alone. There is no thread to join if the sink
  // never got that far.
  if (thread_.joinable()) thread_.join();

  uint64_t dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = droppedTotal_;
    if (failure_.empty()) failure_ = writeError_;
  }
  // Comes after the join, when the drop total is final and no message can follow.
  Status st = writer_.AddMetadata("quorl", {{"daemon", hello_.daemon},
                                                        {"boot", hello_.boot},
                                                        {"catalog", MetadataCatalog()},
                                                        {"loss", MetadataLoss()},
                                                        {"not_in_file", std::to_string(dropped)}});
  if (st.ok()) st = writer_.Close();
  // An earlier write error is kept in preference to one from closing.
  if (failure_.empty() && !st.ok()) failure_ = st.Message();
  if (dropped > droppedReported_) {
    report_("mcap: " + std::to_string(dropped) +
            " packets in all were not written to the file: its writer fell behind");
  }
  // Tick may have reported the failure already; it is not told twice.
  if (!failure_.empty() && !failureTold_) report_("mcap: " + failure_);
}

}  // namespace quorl::recv
