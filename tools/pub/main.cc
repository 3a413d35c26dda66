// quorl-pub: a command-line producer.
//
// Creates a region of one stream, publishes it on the daemon's bus and
// writes packets into it: one per line of standard input, one per
// length-prefixed record (--binary), or synthetic ones at a fixed rate
// (--rate). Packets written while no daemon listens stay in the ring and
// the region is registered as soon as one does.
//
// Line ends are left out of the packets (--keep-newline keeps them): a
// packet is one record, and whoever shows it (quorl-recv, quorl-tail) ends
// its lines itself.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "quorl/producer.h"
#include "tools/common/cli.h"
#include "tools/pub/pub_options.h"
#include "tools/pub/pub_run.h"

namespace {

void OnSignal(int) { quorl::pub::stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  namespace pub = quorl::pub;
  pub::Options o;
  if (int status = pub::ParseOptions(argc, argv, &o); status >= 0) return status;

  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: a blocked poll returns
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::unique_ptr<quorl::Producer> p;
  if (quorl::Status s = pub::CreateProducer(o, &p); !s.ok()) {
    std::fprintf(stderr, "quorl-pub: %s\n", s.Message().c_str());
    return 1;
  }
  if (!o.name.empty()) {
    if (quorl::Status s = p->Describe(0, o.name, o.encoding, o.layout, o.units); !s.ok()) {
      // The description's own words begin with the part they are about
      // ("layout: position 8: ..."), which is the option's name.
      return quorl::cli::Refuse(pub::kTool, "--" + s.Message());
    }
  }
  const quorl::Status published = p->Publish(o.bus);
  int state = p->State();
  const double waitUntil = pub::Seconds() + o.wait;
  while (state == QUORL_PENDING && pub::Seconds() < waitUntil && !pub::stopRequested) {
    pub::SleepSeconds(0.05);
    p->Service();
    state = p->State();
  }
  if (state == QUORL_REFUSED) {
    std::fprintf(stderr, "quorl-pub: %s\n", p->LastStatus().Message().c_str());
    return 1;
  }
  if (state == QUORL_PENDING && !o.waitHost) {
    std::fprintf(stderr,
                 "quorl-pub: %s; writing anyway, the region is registered once a daemon "
                 "listens\n",
                 published.Message().c_str());
  }
  if (o.waitHost && !pub::WaitForHost(*p, o.bus)) return pub::stopRequested ? 0 : 1;

  pub::Counts c;
  int rc = o.rate > 0 ? (pub::RunRate(*p, o, &c), 0) : pub::RunInput(*p, o, &c);
  if (rc == 0 && c.refused > 0) rc = 1;
  if (o.stats) {
    std::fprintf(stderr, "quorl-pub: %llu packets written, %llu refused\n",
                 static_cast<unsigned long long>(c.written),
                 static_cast<unsigned long long>(c.refused));
  }
  // A registration sent by a late retry may still await its answer.
  for (int i = 0; i < 20 && p->State() == QUORL_PENDING && !pub::stopRequested; ++i) {
    pub::SleepSeconds(0.05);
    p->Service();
  }
  if (rc == 0 && p->State() != QUORL_PUBLISHED) {
    const std::string why =
        p->State() == QUORL_REFUSED ? p->LastStatus().Message() : "no daemon registered the region";
    std::fprintf(stderr, "quorl-pub: %s; the packets were not delivered\n", why.c_str());
    return 1;
  }
  return rc;
}
