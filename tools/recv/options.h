// The command line of quorl-recv.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  std::string since;                // empty: from now on
};

enum class ParseResult { kRun, kExit, kBadUsage };

// "host:port", or "[host]:port" for an IPv6 address: what a run reads from.
std::string PeerName(const Options& options);

// Parses argv into *options. kExit: --help or --version was printed on
// stdout. kBadUsage: *error holds a one-line reason.
ParseResult ParseOptions(int argc, char** argv, Options* options, std::string* error);

}  // namespace quorl::recv
