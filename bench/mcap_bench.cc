// MCAP writing beside --record, on the same input in the same run: a byte
// stream like the demo's (its five described streams in their proportions,
// with hello, catalog and clock records), decoded by the session layer and
// written by quorl-recv's McapSink (JSON messages, zstd chunks, indexes)
// against the same bytes stored by the recording writer.
//
//   build/bench/bench/mcap_bench [INPUT_MB]     (default 32)
//
// Prints one line per case, space-separated key=value pairs:
//   case=record        the --record path: raw bytes to a file
//   case=mcap_zstd     the --mcap path as quorl-recv runs it
//   case=mcap_stored   the same with uncompressed chunks
//   case=writer_only   the MCAP writer alone, on messages made beforehand
// input_MBps is input wire bytes per second (1 MB = 10^6 bytes); vs_record
// its ratio to case=record's; msgs_per_s, file_MB, dropped.
// The MCAP cases feed the session no faster than the writer takes
// messages, so nothing is dropped and the figure is the writer's pace.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/json_schema.h"
#include "apps/mcap/mcap_writer.h"
#include "host/recording.h"
#include "host/session.h"
#include "host/test_encoder.h"
#include "net/meta_format.h"
#include "tools/recv/mcap_sink.h"

namespace {

using namespace quorl;
using Clock = std::chrono::steady_clock;
using host::testing::TestPacket;

struct DemoStream {
  uint8_t wire;
  const char* name;
  uint32_t size;
  int perTick;  // packets per 1 ms tick, or one every -perTick ticks
  std::string layout;
};

std::vector<DemoStream> Streams() {
  return {
      // The demo's rates: 20, 500, 200, 1000 and 30 packets/s.
      {10, "demo/log", 48, -50, ""},
      {11, "demo/samples", 32, -2, "u32 counter; u8 fill[28]"},
      {20, "demo/records", 128, -5, "u32 counter; u8 fill[124]"},
      {21, "demo/flags", 16, 1, "u32 counter; u8 fill[12]"},
      {30, "demo/frames", 16000, -33, "u32 counter; u8 fill[15996]"},
  };
}

template <typename Encode>
TestPacket Meta(Encode encode, uint32_t stamp) {
  std::vector<uint8_t> buf(wire::kMaxPacketSize);
  buf.resize(encode(buf.data(), buf.size()));
  return {meta::kStreamId, stamp, buf};
}

// About `bytes` of wire bytes: the meta records, then 1 ms ticks of demo
// packets with a clock record every second.
std::vector<uint8_t> MakeInput(size_t bytes) {
  const std::vector<DemoStream> streams = Streams();
  std::vector<meta::CatalogEntry> entries;
  for (const DemoStream& s : streams) {
    entries.push_back({s.wire, s.wire, 3, 1234, "quorl-demo", s.name,
                       s.layout.empty() ? "text" : "struct", s.layout, ""});
  }
  const int64_t utc0 = 1'798'000'000'000'000'000;
  std::vector<uint8_t> records;
  auto add = [&](const TestPacket& p) { host::testing::AppendRecord(&records, p); };
  add(Meta([](uint8_t* b, size_t c) { return meta::EncodeHello({"quorl bench", 0xabc, 1}, b, c); }, 0));
  add(Meta([&](uint8_t* b, size_t c) {
        return meta::EncodeCatalog(1, 0, 1, entries.data(), entries.size(), b, c);
      }, 0));
  std::vector<uint32_t> counters(streams.size(), 0);
  for (uint64_t tick = 0; records.size() < bytes; ++tick) {
    const uint32_t us = static_cast<uint32_t>(tick * 1000);
    if (tick % 1000 == 0) {
      add(Meta([&](uint8_t* b, size_t c) {
            return meta::EncodeClock(tick * 1000, utc0 + static_cast<int64_t>(tick) * 1'000'000, b, c);
          }, us));
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      const DemoStream& s = streams[i];
      const int n = s.perTick > 0 ? s.perTick : (tick % static_cast<uint64_t>(-s.perTick) == 0);
      for (int k = 0; k < n; ++k) {
        const uint32_t c = ++counters[i];
        std::vector<uint8_t> payload;
        if (s.layout.empty()) {
          const std::string line = "log " + std::to_string(c) + ": demo heartbeat\n";
          payload.assign(line.begin(), line.end());
        } else {
          payload = host::testing::CounterPayload(c, s.size - 4);
        }
        add({s.wire, us, payload});
      }
    }
  }
  return host::testing::Blocks(records, 1);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

constexpr size_t kPiece = 64 << 10;  // bytes per read, as a socket gives them

double RunRecord(const std::vector<uint8_t>& input, const std::string& path) {
  host::RecordingWriter w;
  const auto t0 = Clock::now();
  const auto check = [](const Status& s) {
    if (s.ok()) return;
    std::fprintf(stderr, "mcap_bench: %s\n", s.Message().c_str());
    std::exit(1);
  };
  check(w.Open(path, "127.0.0.1:54321", 1));
  check(w.BeginConnection(1));
  for (size_t at = 0; at < input.size(); at += kPiece) {
    check(w.WriteData(input.data() + at, std::min(kPiece, input.size() - at)));
  }
  check(w.Close());
  return Seconds(t0, Clock::now());
}

struct McapRun {
  double seconds = 0;
  uint64_t messages = 0, dropped = 0;
};

McapRun RunMcap(const std::vector<uint8_t>& input, const std::string& path, bool compress) {
  recv::McapSink::Options options;
  options.writer.compress = compress;
  std::unique_ptr<recv::McapSink> sink;
  const Status opened = recv::McapSink::Open(path, std::make_unique<recv::NullSink>(), options,
                                             [](const std::string& line) {
                                               std::fprintf(stderr, "mcap_bench: %s\n", line.c_str());
                                             },
                                             &sink);
  if (!opened.ok()) {
    std::fprintf(stderr, "mcap_bench: %s\n", opened.Message().c_str());
    std::exit(1);
  }
  McapRun run;
  uint64_t micros = 1'798'000'000'000'000;
  host::Session* session_ptr = nullptr;
  host::Session::Callbacks on;
  on.packet = [&](const host::SessionPacket& p) {
    sink->OnPacket(p, micros);
    ++run.messages;
    return true;
  };
  on.catalogChanged = [&] { sink->OnCatalog(*session_ptr); };
  host::Session session(std::move(on));
  session_ptr = &session;
  const size_t high = options.queueMessages / 2;
  const auto t0 = Clock::now();
  for (size_t at = 0; at < input.size(); at += kPiece) {
    while (sink->queued() > high) std::this_thread::sleep_for(std::chrono::microseconds(50));
    session.Feed(input.data() + at, std::min(kPiece, input.size() - at));
    micros += 500;
  }
  sink->Finish(Clock::now());
  run.seconds = Seconds(t0, Clock::now());
  run.dropped = sink->dropped();
  if (!sink->failure().empty()) std::exit(1);
  return run;
}

// The writer alone: the same messages, their JSON made beforehand.
double RunWriterOnly(const std::vector<uint8_t>& input, const std::string& path,
                     uint64_t* jsonBytes) {
  struct Made {
    uint16_t channel;
    std::string json;
  };
  std::vector<Made> made;
  host::mcap::McapWriter w;
  if (!w.Open(path, {}).ok()) std::exit(1);
  std::array<uint16_t, 256> channels{};
  host::Session::Callbacks on;
  on.packet = [&](const host::SessionPacket& p) {
    uint16_t& c = channels[p.packet.stream];
    if (c == 0) {
      const host::MessageSchema s = host::SchemaFor(p.info, p.packet.stream);
      c = w.AddChannel(w.AddSchema(s.name, "jsonschema", s.text),
                       host::TopicOf(p.info, p.packet.stream), "json", {});
    }
    made.push_back({c, {}});
    host::AppendMessageJson(p, &made.back().json);
    return true;
  };
  host::Session session(std::move(on));
  session.Feed(input.data(), input.size());
  *jsonBytes = 0;
  const auto t0 = Clock::now();
  uint64_t t = 1;
  for (const Made& m : made) {
    *jsonBytes += m.json.size();
    if (!w.Write({m.channel, 0, t, t, reinterpret_cast<const uint8_t*>(m.json.data()), m.json.size()})
             .ok()) {
      std::exit(1);
    }
    t += 1000;
  }
  if (!w.Close().ok()) std::exit(1);
  return Seconds(t0, Clock::now());
}

double FileMB(const std::string& path) {
  return static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t inputMB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  char tmpl[] = "/tmp/quorl-mcap-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::vector<uint8_t> input = MakeInput(inputMB * 1'000'000);
  const double mb = static_cast<double>(input.size()) / 1e6;

  const double record = RunRecord(input, dir + "/run.qrec");
  const double recordMBps = mb / record;
  std::printf("case=record input_MB=%.1f seconds=%.3f input_MBps=%.1f file_MB=%.1f\n", mb, record,
              recordMBps, FileMB(dir + "/run.qrec"));
  for (bool compress : {true, false}) {
    const std::string path = dir + (compress ? "/zstd.mcap" : "/stored.mcap");
    const McapRun run = RunMcap(input, path, compress);
    std::printf(
        "case=%s input_MB=%.1f seconds=%.3f input_MBps=%.1f vs_record=%.3f msgs_per_s=%.0f "
        "file_MB=%.1f dropped=%llu\n",
        compress ? "mcap_zstd" : "mcap_stored", mb, run.seconds, mb / run.seconds,
        (mb / run.seconds) / recordMBps, static_cast<double>(run.messages) / run.seconds,
        FileMB(path), static_cast<unsigned long long>(run.dropped));
  }
  uint64_t jsonBytes = 0;
  const double writer = RunWriterOnly(input, dir + "/writer.mcap", &jsonBytes);
  std::printf("case=writer_only input_MB=%.1f seconds=%.3f input_MBps=%.1f vs_record=%.3f "
              "json_MBps=%.1f file_MB=%.1f\n",
              mb, writer, mb / writer, (mb / writer) / recordMBps,
              static_cast<double>(jsonBytes) / 1e6 / writer, FileMB(dir + "/writer.mcap"));
  std::filesystem::remove_all(dir);
  return 0;
}
