// quorl-recv --mcap FILE: every packet also goes into an MCAP file, one
// channel per stream (host/json_schema.h gives its JSON Schema and message),
// written by a thread of its own behind a bounded queue so that writing never
// holds up receiving: the receiving thread only copies each payload into the
// queue; the writer thread makes its JSON message, compresses and writes.
//
// A message's log_time is the host's receive time; its publish_time the
// packet's robot time on UTC (the robot's clock itself before the daemon's
// UTC is known); its sequence the stream's producer counter where the
// stream carries one (a struct stream whose layout has an unsigned scalar
// field named seq, sequence or counter), else the count of the stream's
// packets received in this run, from 1 (a packet left out of the file leaves
// a gap). Topics: the stream's name, else
// "stream/<wire id>". Each channel's metadata holds the stream's wire id, id,
// encoding, layout and units.
//
// When the queue is full (Options::queueMessages or queueBytes) a packet is
// dropped from the file, not from the other outputs, and counted per stream:
// reported on stderr about once a second and at the end, and written with
// the daemon's catalog and the loss totals in the file's "quorl" metadata
// record when the file is closed (Finish).
//
// All other outputs are the `inner` sink's, which sees every call as it
// would alone. Wants() is always true: the file records every stream, so
// --count counts every packet.
//
// Thread safety: the PacketSink calls come from one thread; the writer
// thread is the sink's own and touches only the queue and the writer.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/mcap/mcap_writer.h"
#include "host/session.h"
#include "tools/recv/sinks.h"

namespace quorl::recv {

class McapSink : public PacketSink {
 public:
  struct Options {
    size_t queueMessages = 16384;
    size_t queueBytes = 64 << 20;              // payload bytes waiting
    std::chrono::milliseconds chunkAge{1000};  // an open chunk is written after this long
    host::mcap::McapWriter::Options writer;    // library "": quorl-recv and its version
    // Called on the writer thread before each message is written (tests
    // hold the writer with it).
    std::function<void()> beforeWrite;
  };

  // Opens `path` and starts the writer thread, into *sink; on failure the
  // status says why (the path and strerror) and *sink is null. `report`
  // gets the lines for stderr (drops, a file that fails later).
  static Status Open(const std::string& path, std::unique_ptr<PacketSink> inner, Options options,
                     std::function<void(const std::string&)> report,
                     std::unique_ptr<McapSink>* sink);
  ~McapSink() override;

  bool Wants(const host::SessionPacket&) const override { return true; }
  void OnPacket(const host::SessionPacket& packet, uint64_t recvMicros) override;
  void OnLoss(const host::LossEvent& event) override;
  void OnCatalog(const host::Session& session) override;
  // Read from a fleet: the packets and losses that follow are this robot's.
  // Its streams get channels of their own, topics prefixed "ROBOT/".
  void OnRobot(std::string_view robot) override;
  void Flush() override { inner_->Flush(); }
  void OnConnect(const std::string& peer) override { inner_->OnConnect(peer); }
  void OnDisconnect() override { inner_->OnDisconnect(); }
  void OnBytes(size_t count) override { inner_->OnBytes(count); }
  bool AddSummaryLine(const std::string& line) override { return inner_->AddSummaryLine(line); }
  void Tick(Clock::time_point now) override;
  // Finishes the inner sink, then drains the queue, writes the metadata and
  // closes the file. Once only.
  void Finish(Clock::time_point now) override;

  // After Finish: empty when the file was written whole, else why not.
  const std::string& failure() const { return failure_; }
  uint64_t dropped() const;
  // Messages waiting in the queue now (a benchmark feeds no faster than the
  // writer takes them).
  size_t queued() const;

 private:
  // How the receiving thread names a stream's channel: a new one whenever a
  // wire id's description changes.
  struct Definition {
    uint8_t wire = 0;
    bool described = false;
    host::StreamInfo info;  // a copy of the catalog entry, when described
    std::string topic, schemaName, schemaText;
    host::mcap::StringMap metadata;
  };
  // A packet as it waits: its payload copied, its JSON made by the writer
  // thread, so that the receiving thread only copies bytes.
  struct Item {
    uint32_t definition = 0;
    uint32_t sequence = 0;
    uint64_t logTime = 0, publishTime = 0;
    uint64_t robotUs = 0;
    int64_t utcNs = 0;
    bool hasUtc = false;
    std::string payload;
  };
  // What the receiving thread remembers of each wire id.
  struct Stream {
    bool defined = false;
    bool described = false;  // had a catalog entry when defined
    std::string name, encoding, layout, units;
    uint32_t definition = 0;
    bool hasCounter = false;
    uint32_t counterOffset = 0, counterSize = 0;
    uint64_t packets = 0;                      // in this file
    uint64_t written = 0, sent = 0, lost = 0;  // the daemon's latest loss record
    uint64_t dropped = 0;
  };

  McapSink(std::unique_ptr<PacketSink> inner, Options options,
           std::function<void(const std::string&)> report);
  void Define(Stream* s, const host::SessionPacket& packet);
  // The writer thread's own state.
  struct WriterState {
    std::vector<Definition> definitions;  // copies, as far as they are used
    std::vector<uint16_t> channels;       // by definition; 0 until its channel is added
    std::string json;
    std::map<std::string, uint16_t> schemas;  // by name and text
    Clock::time_point chunkOpened{};
  };
  void Run();  // the writer thread
  void WriteItem(const Item& item, WriterState* state);
  void SetError(const Status& status);
  std::string MetadataCatalog() const;
  std::string MetadataLoss() const;

  std::unique_ptr<PacketSink> inner_;
  Options options_;
  std::function<void(const std::string&)> report_;
  host::mcap::McapWriter writer_;  // the writer thread's until Finish joins it
  std::thread thread_;
  bool finished_ = false;

  // Receiving thread only. Streams by wire id, per robot ("" for a
  // daemon); `streams_` is the current robot's.
  struct Robot {
    std::string name;
    std::array<Stream, 256> streams{};
  };
  std::vector<std::unique_ptr<Robot>> robots_;
  Robot* robot_ = nullptr;
  std::array<Stream, 256>* streams_ = nullptr;
  std::string payload_;
  std::vector<host::StreamInfo> catalogSeen_;  // the latest entry of every wire id seen
  host::Hello hello_;
  uint64_t droppedReported_ = 0;

  // Shared with the writer thread, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Item> ring_;
  size_t head_ = 0, count_ = 0, bytes_ = 0;
  bool closing_ = false;
  uint64_t droppedTotal_ = 0;
  std::vector<Definition> definitions_;
  std::string writeError_;

  std::string failure_;
  bool failureTold_ = false;
};

}  // namespace quorl::recv
