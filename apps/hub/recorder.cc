/*
 * Turns a client byte stream into an MCAP file, and keeps a directory of such files within a size
 * limit. Feed pushes bytes into a session, whose hooks pass packets, losses and catalog changes on
 * to the sink. The sink exists only once Open has succeeded, so that must come before the first
 * Feed; Finish closes the sink before it renames the file.
 */
#include "apps/hub/recorder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/session.h"
#include "host/daemon_client.h"
#include "tools/recv/mcap_sink.h"

namespace quorl::hub {

namespace {

// The MCAP sink forwards every call to an inner sink; the recorder has no
// other output.
class NoSink : public recv::PacketSink {
 public:
  void OnPacket(const host::SessionPacket&, uint64_t) override {}
};

class McapRecorder : public Recorder {
 public:
  explicit McapRecorder(std::string path)
      : path_(std::move(path)),
        session_(Hooks(), host::Session::Options{}) {}

  bool Open(std::string* error) {
    recv::McapSink::Options options;
    options.writer.library = "quorl-hub";
    const Status s = recv::McapSink::Open(path_ + ".part", std::make_unique<NoSink>(), options,
                                          [](const std::string&) {}, &sink_);
    if (!s.ok()) *error = s.Message();
    return s.ok();
  }

  bool Feed(const uint8_t* data, size_t size) override {
    // Taken before the session runs, because the packet hook stamps what it passes on with this
    // value.
    now_ = host::WallMicros();
    session_.Feed(data, size);
    return !session_.failed();
  }
  // The sink drops what its queue cannot hold; a quarter of it is the most
  // the recorder lets wait.
  bool Busy() const override { return sink_->queued() > recv::McapSink::Options{}.queueMessages / 4; }

  bool Finish(std::string* error) override {
    sink_->Finish(recv::Clock::now());
    std::error_code ec;
    if (!sink_->failure().empty()) {
      *error = sink_->failure();
      std::filesystem::remove(path_ + ".part", ec);
      return false;
    }
    std::filesystem::rename(path_ + ".part", path_, ec);
    if (ec) {
      *error = "cannot rename " + path_ + ".part: " + ec.message();
      return false;
    }
    return true;
  }
  const std::string& path() const override { return path_; }

 private:
  // The hooks hold `this`, so the recorder must stay at one address: Recorder::Open makes it on
  // the heap and moves only the pointer.
  host::Session::Callbacks Hooks() {
    host::Session::Callbacks on;
    on.packet = [this](const host::SessionPacket& p) {
      sink_->OnPacket(p, now_);
      return true;
    };
    on.loss = [this](const host::LossEvent& e) { sink_->OnLoss(e); };
    on.catalogChanged = [this] { sink_->OnCatalog(session_); };
    return on;
  }

  std::string path_;
  host::Session session_;
  std::unique_ptr<recv::McapSink> sink_;
  uint64_t now_ = 0;
};

}  // namespace

std::unique_ptr<Recorder> Recorder::Open(const std::string& path, std::string* error) {
  auto r = std::make_unique<McapRecorder>(path);
  if (!r->Open(error)) return nullptr;
  return r;
}

void EnforceCap(const std::string& dir, uint64_t capBytes, const std::string& keep) {
  struct File {
    std::filesystem::file_time_type time;
    uint64_t size;
    std::filesystem::path path;
  };
  std::vector<File> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // The extension of "x.mcap.part" is ".part", so a recording still being written is neither
    // counted nor removed.
    if (e.path().extension() != ".mcap" || !e.is_regular_file(ec)) continue;
    files.push_back({e.last_write_time(ec), e.file_size(ec), e.path()});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.time < b.time; });
  uint64_t total = 0;
  for (const File& f : files) total += f.size;
  const std::filesystem::path kept(keep);
  for (const File& f : files) {
    if (total <= capBytes) break;
    // Compares the files themselves, not the spelling of their paths. The kept file still counts
    // towards the total, so older ones make room for it.
    if (std::filesystem::equivalent(f.path, kept, ec)) continue;
    std::filesystem::remove(f.path, ec);
    total -= f.size;
  }
}

}  // namespace quorl::hub
