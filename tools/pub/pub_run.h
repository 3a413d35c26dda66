// quorl-pub's work once its command line is read: packets from standard
// input or at a rate, into stream 0 of a published producer.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>

#include "quorl/producer.h"

namespace quorl::pub {

// Set by the signal handlers; every loop stops at it.
extern volatile std::sig_atomic_t stopRequested;

struct Options {
  int32_t type = 3;
  int32_t streamId = 1;
  std::string bus;
  bool binary = false;
  bool keepNewline = false;
  double rate = 0;
  int32_t size = 64;
  uint64_t count = 0;
  double duration = 0;
  int32_t buffer = 256 * 1024;
  int32_t slots = 256;
  int kindFlag = 0;
  bool noWake = false;
  double wait = 0;
  bool waitHost = false;
  bool stats = false;
  // The stream's description; none when name is empty.
  std::string name;
  std::string encoding;  // empty: struct with a layout, raw for --binary or --rate, else text
  std::string layout;
  std::string units;
};

struct Counts {
  uint64_t written = 0;
  uint64_t refused = 0;
};

// Synthetic packets at o.rate per second until count, duration or a signal.
void RunRate(Producer& p, const Options& o, Counts* c);
// Standard input cut into packets until its end, count, duration or a
// signal. 0, or 1 after a read error or a broken record framing (printed).
int RunInput(Producer& p, const Options& o, Counts* c);

// A producer with the one stream of `o` (index 0), not yet published.
Status CreateProducer(const Options& o, std::unique_ptr<Producer>* producer);

// Until the region is registered and the daemon has a host: the daemon
// sends only to a connected host, so a packet written before one connects
// is never seen. Each wait is told once. False on a signal, or when the
// daemon refuses the region or cannot tell (printed).
bool WaitForHost(Producer& p, const std::string& bus);

double Seconds();
void SleepSeconds(double s);

}  // namespace quorl::pub
