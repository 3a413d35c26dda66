/*
 * Sets up the producer and moves packets into its single stream, index 0, until a limit, the end
 * of input or a signal. CreateProducer comes first, WaitForHost may then hold the start back, and
 * either RunRate or RunInput does the writing and fills the counts main reports. Their loops keep
 * calling Service, so that registration goes on between writes, and watch stopRequested.
 */
#include "tools/pub/pub_run.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "bus/bus_client.h"
#include "demo/demo_payload.h"
#include "tools/pub/pub_input.h"

namespace quorl::pub {

// Written by the signal handler, hence the type; nothing sets it back to 0.
volatile std::sig_atomic_t stopRequested = 0;

// Monotonic, so setting the system's clock disturbs neither rate nor duration; only differences
// between two calls mean anything.
double Seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void SleepSeconds(double s) {
  if (s <= 0) return;
  // 0.25 becomes 0 s and 250000000 ns. A signal cuts the sleep short and it is not resumed, so
  // callers see a stop promptly.
  timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
  nanosleep(&ts, nullptr);
}

namespace {

// Refused packets count toward --count too, so a run in which every write fails still ends.
bool Done(const Options& o, const Counts& c, double start) {
  return stopRequested || (o.count != 0 && c.written + c.refused >= o.count) ||
         (o.duration > 0 && Seconds() - start >= o.duration);
}

}  // namespace

// Synthetic packets: the demo payload (a counter, then bytes derived from
// it), so that a host can check every one. Paced against the clock, so a
// late wake-up is caught up in one batch rather than lowering the rate.
void RunRate(Producer& p, const Options& o, Counts* c) {
  std::vector<uint8_t> packet(static_cast<size_t>(o.size));
  const double start = Seconds();
  uint32_t counter = 0;
  while (!Done(o, *c, start)) {
    // Packets due since the start: at rate 100, after 0.05 s, it is 5. If only 2 are accounted
    // for, the inner loop writes 3, checking Done before each so a batch cannot overrun --count.
    const double due = (Seconds() - start) * o.rate;
    while (static_cast<double>(c->written + c->refused) < due && !Done(o, *c, start)) {
      demo::FillBinary(packet.data(), packet.size(), ++counter);
      if (p.WriteNow(0, packet.data(), o.size).ok()) {
        ++c->written;
      } else {
        ++c->refused;
      }
    }
    p.Service();
    // With 5 packets done at rate 100 the next is due at 0.06 s. The cap of 0.2 s keeps Service
    // and Done running at low rates; a negative wait returns at once.
    const double next = static_cast<double>(c->written + c->refused + 1) / o.rate;
    SleepSeconds(std::min(next - (Seconds() - start), 0.2));
  }
}

// Standard input, cut into packets. Waits in poll so that a quiet input
// still lets the producer re-register with a restarted daemon.
int RunInput(Producer& p, const Options& o, Counts* c) {
  LineSplitter lines(static_cast<size_t>(o.buffer), o.keepNewline);
  RecordReader records(static_cast<size_t>(o.buffer));
  uint64_t number = 0;
  auto sink = [&](const uint8_t* data, size_t size, bool tooLong) {
    ++number;
    // One chunk of input can hold more packets than --count allows, and Done is only asked between
    // reads, so the surplus is dropped here.
    if (o.count != 0 && number > o.count) return;
    const char* what = o.binary ? "record" : "line";
    if (tooLong) {
      std::fprintf(stderr,
                   "quorl-pub: %s %llu (%zu bytes) is longer than the stream's %d bytes "
                   "(--buffer); not sent\n",
                   what, static_cast<unsigned long long>(number), size, o.buffer);
      ++c->refused;
    } else if (p.WriteNow(0, data, static_cast<int32_t>(size)).ok()) {
      ++c->written;
    } else {
      // The ring may be larger than the biggest packet the daemon sends, so a line can fit
      // --buffer and still be refused.
      if (size > QUORL_MAX_PACKET_SIZE) {
        std::fprintf(stderr,
                     "quorl-pub: %s %llu (%zu bytes) is longer than %d bytes, the largest "
                     "packet the daemon sends; not sent\n",
                     what, static_cast<unsigned long long>(number), size, QUORL_MAX_PACKET_SIZE);
      } else {
        std::fprintf(stderr, "quorl-pub: %s %llu (%zu bytes) was refused by the stream\n", what,
                     static_cast<unsigned long long>(number), size);
      }
      ++c->refused;
    }
  };
  const double start = Seconds();
  std::vector<uint8_t> chunk(65536);
  while (!Done(o, *c, start)) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // Covers both a quiet 200 ms and a poll interrupted by a signal; Done is then asked again.
    if (poll(&in, 1, 200) <= 0) {
      p.Service();
      continue;
    }
    ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      std::perror("quorl-pub: read");
      return 1;
    }
    if (n == 0) break;
    if (!o.binary) {
      lines.Feed(chunk.data(), static_cast<size_t>(n), sink);
    } else if (!records.Feed(chunk.data(), static_cast<size_t>(n), sink)) {
      std::fprintf(stderr, "quorl-pub: %s\n", records.Error().c_str());
      return 1;
    }
  }
  if (!o.binary) {
    lines.Finish(sink);
  } else if (!stopRequested && !records.Finish()) {
    std::fprintf(stderr, "quorl-pub: %s\n", records.Error().c_str());
    return 1;
  }
  return 0;
}

// False means either a stop or a failure; main tells them apart by stopRequested.
bool WaitForHost(Producer& p, const std::string& bus) {
  std::string told;
  const auto tell = [&told](const std::string& why) {
    // The loop comes round about every 0.1 s, so a message is printed only when it changes.
    if (why != told) std::fprintf(stderr, "quorl-pub: %s\n", why.c_str());
    told = why;
  };
  while (!stopRequested) {
    p.Service();
    const int state = p.State();
    if (state == QUORL_REFUSED) {
      std::fprintf(stderr, "quorl-pub: %s\n", p.LastStatus().Message().c_str());
      return false;
    }
    if (state == QUORL_PUBLISHED) {
      std::string error;
      const int host = bus::AskHostConnected(bus, 2000, &error);
      if (host == 1) return true;
      if (host == 0) {
        tell("waiting for a host to connect to the daemon");
      } else if (error.find("cannot tell") != std::string::npos) {
        // Recognised by the error's wording alone: this one ends the wait, while others are
        // retried.
        std::fprintf(stderr, "quorl-pub: --wait-host: %s\n", error.c_str());
        return false;
      } else {
        tell("waiting for the daemon: " + error);  // it went away meanwhile
      }
    } else {
      tell("waiting for a daemon: " + p.LastStatus().Message());
    }
    SleepSeconds(0.1);
  }
  return false;
}

Status CreateProducer(const Options& o, std::unique_ptr<Producer>* producer) {
  if (Status s = Producer::Create(o.type, static_cast<uint32_t>(o.buffer), producer); !s.ok()) {
    return s;
  }
  int stream = -1;
  // The region was sized for this one stream, so it fits.
  if (Status s = (*producer)->AddStream(o.streamId, o.buffer, &stream, o.slots,
                                        static_cast<uint8_t>(o.kindFlag));
      !s.ok()) {
    return s;
  }
  (*producer)->SetWakeups(!o.noWake);
  return Status::Ok();
}

}  // namespace quorl::pub
