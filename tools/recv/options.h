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
  std::vector<int> text_streams;
  std::vector<std::string> text_names;
  std::string record_path;
  std::string replay_path;
  std::string mcap_path;   // --mcap: also write the packets as an MCAP file
  double speed = 0;        // replay pace as a multiple of real time; 0: unpaced
  uint64_t count = 0;      // 0: no limit
  double duration = 0;     // seconds; 0: no limit
  bool list = false;       // --list: the catalog, then exit
  bool reconnect = false;
  bool quiet = false;
  uint32_t max_packet = 0;  // set to the wire format's largest packet by default
  // --nats: read a fleet from JetStream instead of a daemon.
  std::string nats_url;
  std::string nats_stream = "QUORL";
  std::string nats_creds;
  std::vector<std::string> robots;  // empty: every robot
  std::string since;                // empty: from now on (a hub's, or with --nats)
  // --streams: what a hub sends, and what is kept from a daemon.
  bool has_streams = false;
  std::vector<std::string> streams;
  // Through quorl-hub (hub_talk.h): --ping, and --trigger with its window.
  bool ping = false;
  std::string trigger, trigger_pre, trigger_post;
};

enum class ParseResult { kRun, kExit, kBadUsage };

// "host:port", or "[host]:port" for an IPv6 address: what a run reads from.
std::string PeerName(const Options& options);

// Parses argv into *options. kExit: --help or --version was printed on
// stdout. kBadUsage: *error holds a one-line reason.
ParseResult ParseOptions(int argc, char** argv, Options* options, std::string* error);

}  // namespace quorl::recv
