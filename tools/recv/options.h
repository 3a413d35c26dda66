// The command line of quorl-recv.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/daemon_client.h"
#include "quorl/status.h"

namespace quorl::recv {

// Exit statuses, as --help lists them.
enum ExitCode : int {
  kExitDone = 0,
  kExitIo = 1,         // could not connect, the connection broke, a file failed
  kExitUsage = 2,
  kExitWireFormat = 3,
};

struct Options {
  enum class Mode { kTable, kText, kJsonl };

  std::string host = "127.0.0.1";
  uint16_t port = 0;  // set to the default port by ParseOptions
  Mode mode = Mode::kTable;
  // --text: streams chosen by id (0..255) and by name, as given.
  std::vector<int> textStreams;
  std::vector<std::string> textNames;
  std::string recordPath;
  std::string replayPath;
  std::string mcapPath;   // --mcap: also write the packets as an MCAP file
  double speed = 0;        // replay pace as a multiple of real time; 0: unpaced
  uint64_t count = 0;      // 0: no limit
  double duration = 0;     // seconds; 0: no limit
  bool list = false;       // --list: the catalog, then exit
  bool reconnect = false;
  bool quiet = false;
  uint32_t maxPacket = 0;  // set to the wire format's largest packet by default
  // --nats: read a fleet from JetStream instead of a daemon.
  std::string natsUrl;
  std::string natsStream = "QUORL";
  std::string natsCreds;
  std::vector<std::string> robots;  // empty: every robot
  std::string since;                // empty: from now on (a hub's, or with --nats)
  // --streams: what a hub sends, and what is kept from a daemon.
  bool hasStreams = false;
  std::vector<std::string> streams;
  // --max-hz STREAM=N: rate caps a hub applies (a daemon refuses them).
  std::vector<host::RateCapRequest> maxHz;
  // --max-kbps N: the hub's byte budget for this client; 0: none.
  uint64_t maxKbps = 0;
  // Through quorl-hub (hub_talk.h): --ping, and --trigger with its window.
  bool ping = false;
  std::string trigger, triggerPre, triggerPost;
  std::string compress;  // --compress: "zstd", or empty for plain bytes
  host::TlsFiles tls;    // --tls-ca, --tls-cert, --tls-key
  std::string tokenFile, token;  // --token-file, and the token it holds
  bool printed = false;             // --help or --version was printed: nothing to run
};

// "host:port", or "[host]:port" for an IPv6 address: what a run reads from.
std::string PeerName(const Options& options);

// Parses argv into *options. A failure is bad usage (kInvalidArgument), its
// message the one-line reason; after --help or --version, printed on stdout,
// the result is ok with options->printed set.
Status ParseOptions(int argc, char** argv, Options* options);

}  // namespace quorl::recv
