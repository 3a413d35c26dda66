// quorl-uplink: the daemon's telemetry into NATS JetStream, one uplink per
// robot (apps/nats/uplink.h does the work; this is its command line).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "apps/nats/naming.h"
#include "apps/nats/publisher.h"
#include "apps/nats/uplink.h"
#include "host/daemon_client.h"
#include "net/wire_format.h"
#include "tools/common/cli.h"
#include "tools/common/compress.h"
#include "tools/common/max_hz.h"
#include "tools/common/max_kbps.h"
#include "tools/common/tls_client.h"

namespace {

// Set in the signal handler and watched by Uplink::Run through a pointer. The type makes the store
// safe inside a handler, and volatile makes each look read memory again.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void OnSignal(int) { g_stop = 1; }

// The exit statuses that kTool's help text explains; the two must agree. Status 2 has no name
// here, and main returns it as a plain number.
enum Exit : int {
  kDone = 0,
  kUnreachable = 1,
  kWire = 3,
  kCredentials = 4,
  kStream = 5,
  kUndelivered = 6,
};

// Makes a usable default for --robot out of the host name: the part before the first dot, with
// other characters than letters, digits, '-' and '_' turned into '-'. So "arm 7.lab" gives
// "arm-7".
std::string DefaultRobot() {
  // Zeroed, with the last byte withheld from gethostname, so the name ends in a null even if it is
  // cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "robot";
  std::string robot = name;
  robot = robot.substr(0, robot.find('.'));
  for (char& c : robot) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    // This goes byte by byte, so a two-byte UTF-8 letter becomes two dashes.
    if (!ok) c = '-';
  }
  // A host name of ".lab" leaves nothing before the dot and gives "robot"; "_x" gives "robot_x".
  // The cut to 64 comes last, so the prefix counts toward the length.
  if (robot.empty() || robot[0] == '_') robot = "robot" + robot;
  return robot.substr(0, 64);
}

// The spool's directory, made when missing as its owner's alone (0700): it
// holds telemetry that waits for the server. Only the directory itself is
// made; a missing parent is more likely a mistyped path than a wish.
bool MakeSpoolDir(const std::string& dir, std::string* error) {
  // Creating first and asking afterwards leaves no gap between a check and the mkdir. A directory
  // that already exists keeps the mode it has.
  if (mkdir(dir.c_str(), 0700) == 0) return true;
  // Kept because stat below may overwrite errno, and both the message and its choice depend on
  // mkdir's value.
  const int err = errno;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  *error = err == EEXIST ? "--spool: " + dir + " is not a directory"
                         : "--spool: cannot make the directory " + dir + ": " + std::strerror(err);
  return false;
}

// An age: a whole number and s, m, h or d.
CLI::Validator Age() {
  // For CLI11 an empty string means the value is accepted; other text is the error shown.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        int64_t ns = 0;
        std::string why;
        // ParseSince alone would let more through, so the shape is checked as well: a digit first,
        // and the first unit letter at the very end. "24h" has its 'h' at index 2 of 3 and passes;
        // "500ms" has its 'm' at index 3 of 5 and fails. "0" carries no unit and needs its own
        // test.
        if (text == "0" || (text.size() > 1 && text.find_first_of("0123456789") == 0 &&
                            quorl::nats::ParseSince(text, 0, &ns, &why) &&
                            text.find_first_of("smhd") == text.size() - 1)) {
          return "";
        }
        return "must be 0 (no limit) or a whole number with s, m, h or d (90s, 10m, 24h, 7d), "
               "not " +
               text;
      },
      "");
}

// Expects text that passed Age(), as ParseSince's verdict is not looked at. With 0 as the present,
// an age comes out as a negative time: "90s" is -90'000'000'000 ns, and the sign is turned to give
// 90.
int64_t AgeSeconds(const std::string& text) {
  if (text == "0") return 0;
  int64_t ns = 0;
  std::string why;
  quorl::nats::ParseSince(text, 0, &ns, &why);
  return -ns / 1'000'000'000;
}

const quorl::cli::Tool kTool{
    "quorl-uplink", "quorl-uplink [OPTIONS]",
    "Receive the telemetry of the Quorl daemon at --daemon (a host of it, like quorl-recv) and "
    "publish every packet to NATS JetStream on the subject quorl.ROBOT.STREAM, with the "
    "robot, the daemon's boot id, the stream id, robot time, UTC and the producer's sequence "
    "in headers; the catalog and the daemon's loss records go to quorl.ROBOT._meta, the "
    "uplink's own losses to quorl.ROBOT._loss. The JetStream stream is created when missing. "
    "While the server is unreachable, messages wait in a bounded backlog (memory, then "
    "--spool); what overflows it is counted and reported as a loss.",
    "Exit status: 0 stopped (SIGINT, SIGTERM, --duration); 1 the NATS server cannot be "
    "reached, or the spool or --token-file cannot be used; 2 bad usage; 3 the daemon's byte "
    "stream broke the wire format; 4 the NATS server refused the credentials; 5 the JetStream stream exists "
    "with other subjects, or JetStream refused it; 6 stopped with messages not delivered (the "
    "last line says how many: those in memory are lost, those in the spool are sent by the "
    "next run)."};

// What the command line sets.
struct Settings {
  // Parse fills these two in part; main adds the status callbacks and the publisher's robot name
  // before constructing from them.
  quorl::nats::UplinkConfig up;
  quorl::nats::PublisherConfig pub;
  // Both in MiB; main shifts them into bytes for the backlog's limits.
  int64_t backlogMb = 64, spoolMb = 1024;
  // Empty means no spool: main then makes no directory and sets no spool path.
  std::string spoolDir;
  // The path only; Parse reads the file's token into up.token.
  std::string tokenFile;
  bool quiet = false;
};

// Parses and checks argv into *s; a status to exit with, or -1 to run.
int Parse(int argc, char** argv, Settings* s) {
  using quorl::cli::Whole;
  namespace nats = quorl::nats;
  const quorl::cli::Tool& tool = kTool;
  CLI::App app;
  quorl::cli::Prepare(app, tool);

  // CLI11 writes through the references given to add_option, so these aliases put the values
  // straight into *s, where they outlive this function. maxAge and maxMb are locals, converted
  // into pub once parsing is done.
  nats::UplinkConfig& up = s->up;
  nats::PublisherConfig& pub = s->pub;
  pub.url = "nats://127.0.0.1:4222";
  // Must come before --robot is added, because that option's help text is built from up.robot on
  // the spot.
  up.robot = DefaultRobot();
  up.daemonPort = quorl::host::kDaemonPort;
  std::string maxAge = "0";
  int64_t maxMb = 0;
  int64_t& backlogMb = s->backlogMb;
  int64_t& spoolMb = s->spoolMb;
  std::string& spoolDir = s->spoolDir;
  bool& quiet = s->quiet;

  app.add_option("--robot", up.robot,
                 "the robot's name in the subjects, letters, digits, '-' and '_' (default: the "
                 "host name, " +
                     up.robot + ")")
      ->type_name("NAME")
      ->group("Source");
  app.add_option("--daemon", up.daemonHost, "the daemon's host name or address (default 127.0.0.1)")
      ->type_name("HOST")
      ->group("Source");
  app.add_option("-p,--port", up.daemonPort, "the daemon's TCP port, 1 to 65535 (default 54321)")
      ->check(Whole(1, 65535))
      ->type_name("PORT")
      ->group("Source");
  app.add_option("--nats", pub.url,
                 "the NATS server, or several comma-separated (a cluster) (default "
                 "nats://127.0.0.1:4222)")
      ->type_name("URL")
      ->group("JetStream");
  app.add_option("--stream", pub.stream,
                 "the JetStream stream, created with the subjects quorl.> when missing "
                 "(default QUORL)")
      ->type_name("NAME")
      ->group("JetStream");
  app.add_option("--max-age", maxAge,
                 "when creating the stream: keep messages this long, e.g. 24h or 7d "
                 "(default 0: no limit)")
      ->check(Age())
      ->type_name("AGE")
      ->group("JetStream");
  app.add_option("--max-mb", maxMb,
                 "when creating the stream: keep at most this many MiB, oldest dropped first "
                 "(default 0: no limit)")
      ->check(Whole(0, INT64_MAX >> 20))
      ->type_name("MIB")
      ->group("JetStream");
  app.add_option("--replicas", pub.replicas,
                 "when creating the stream: copies on that many servers of a cluster, 1 to 5 "
                 "(default 1)")
      ->check(Whole(1, 5))
      ->type_name("N")
      ->group("JetStream");
  app.add_option("--creds", pub.credsFile, "a NATS credentials file (JWT and seed)")
      ->check(CLI::Validator(CLI::ExistingFile).description(""))
      ->type_name("FILE")
      ->group("JetStream");
  app.add_option("--user", pub.user, "a NATS user name (with --password)")
      ->type_name("USER")
      ->group("JetStream");
  app.add_option("--password", pub.password, "the NATS user's password")
      ->type_name("PASSWORD")
      ->group("JetStream");
  app.add_option("--backlog-mb", backlogMb,
                 "memory for messages not yet acknowledged, in MiB, at least 1 (default 64)")
      ->check(Whole(1, 1 << 20))
      ->type_name("MIB")
      ->group("Backlog");
  app.add_option("--spool", spoolDir,
                 "keep what the memory cannot hold in a file in DIR (ROBOT.spool), DIR made "
                 "(mode 0700) when missing; a file left there by an earlier run is sent first "
                 "(default: no spool)")
      ->type_name("DIR")
      ->group("Backlog");
  app.add_option("--spool-mb", spoolMb, "the spool's size limit in MiB (default 1024)")
      ->check(Whole(1, INT64_MAX >> 20))
      ->type_name("MIB")
      ->group("Backlog");
  app.add_option("--linger-us", up.lingerMicros,
                 "once the daemon's bytes arrive, wait this many microseconds for more and "
                 "send them together, 0 to 100000: fewer wake-ups (about half the CPU at 1 000 "
                 "packets/s and above) for up to that much latency; 0 sends each read at once "
                 "(default 2000)")
      ->check(Whole(0, 100000))
      ->type_name("US")
      ->group("Source");
  app.add_option("--streams", up.requests.streams,
                 "publish only these streams: names, globs such as 'imu/*' or ids; quorl-hub "
                 "sends only these, from a daemon every stream still comes and is chosen here")
      ->delimiter(',')
      ->expected(1, std::numeric_limits<int>::max())
      ->type_name("STREAM[,STREAM...]")
      ->group("Source");
  quorl::cli::AddMaxHz(app, &up.requests.maxHz)->group("Source");
  quorl::cli::AddCompress(app, &up.requests.compress)->group("Source");
  quorl::cli::AddMaxKbps(app, &up.requests.maxKbps)->group("Source");
  // Toward the hub; NATS has its own (--creds, --user).
  quorl::cli::AddTlsClient(app, &up.tls, &s->tokenFile, "Source");
  app.add_option("--since", up.requests.since,
                 "through quorl-hub: first the hub's backlog from TIME on, an age (30s, 500ms, "
                 "2m) or a robot time in microseconds (default: from now on)")
      ->type_name("TIME")
      ->group("Source");
  app.add_flag("--reconnect", up.requests.resume,
               "the uplink always connects again; with this, through quorl-hub, it resumes "
               "after the last packet it had, without a gap or a duplicate while the hub's "
               "backlog holds them")
      ->group("Source");
  app.add_option("--duration", up.durationSeconds,
                 "stop after SECONDS, a number above 0 (default: until SIGINT or SIGTERM)")
      ->check(quorl::cli::Decimal(0, false))
      ->type_name("SECONDS")
      ->group("Other");
  app.add_flag("-q,--quiet", quiet, "no status lines; errors only")->group("Other");

  // From here on the values are in place, and the checks are those that concern a whole name or
  // two options together.
  if (const int status = quorl::cli::Parse(app, tool, argc, argv); status >= 0) return status;
  std::string why;
  // The default made from the host name goes through this check too.
  if (!nats::CheckRobotName(up.robot, &why)) return quorl::cli::Refuse(tool, "--robot: " + why);
  if (!nats::CheckStreamName(pub.stream, &why)) return quorl::cli::Refuse(tool, "--stream: " + why);
  // The two differ in emptiness when just one was given. A password given as an empty string
  // counts as missing.
  if (pub.user.empty() != pub.password.empty()) {
    return quorl::cli::Refuse(tool, "--user and --password go together");
  }
  // An empty result from SinceValue marks a time it cannot read; an unset --since is skipped.
  if (!up.requests.since.empty() && quorl::host::SinceValue(up.requests.since).empty()) {
    return quorl::cli::Refuse(tool, "--since: must be an age such as 30s, 500ms or 2m, or a "
                                    "robot time in microseconds, not " + up.requests.since);
  }
  up.requests.hasStreams = !up.requests.streams.empty();
  // A token file that cannot be used ends with status 1, as the help text says, and not as bad
  // usage.
  if (!s->tokenFile.empty() && !quorl::host::ReadTokenFile(s->tokenFile, &up.token, &why)) {
    std::fprintf(stderr, "quorl-uplink: --token-file %s\n", why.c_str());
    return kUnreachable;
  }
  pub.maxAgeSeconds = AgeSeconds(maxAge);
  // 0 on the command line means no limit, which JetStream writes as -1. For example, 512 becomes
  // 536870912 bytes.
  pub.maxBytes = maxMb > 0 ? maxMb << 20 : -1;
  return -1;
}

}  // namespace

// Wires up the path from the daemon through the uplink and publisher to NATS, with the backlog
// holding messages on the way. The objects are built in the order backlog, publisher, uplink, and
// are destroyed in reverse, so each outlives the one that holds a pointer to it.
int main(int argc, char** argv) {
  namespace nats = quorl::nats;
  Settings settings;
  if (const int status = Parse(argc, argv, &settings); status >= 0) return status;
  nats::UplinkConfig& up = settings.up;
  nats::PublisherConfig& pub = settings.pub;
  const int64_t backlogMb = settings.backlogMb, spoolMb = settings.spoolMb;
  const std::string& spoolDir = settings.spoolDir;
  const bool quiet = settings.quiet;

  // Carries the lines that --quiet silences; errors go to stderr directly. It must be stored in
  // both configurations before the constructors below receive them.
  const auto status = [quiet](const std::string& line) {
    if (!quiet) std::fprintf(stderr, "quorl-uplink: %s\n", line.c_str());
  };
  up.status = status;
  pub.status = status;

  // Installed before the start-up work, so a signal that arrives during it is noted in g_stop
  // instead of killing the process.
  quorl::cli::CatchStopSignals(OnSignal);

  nats::Backlog::Limits limits;
  limits.memoryBytes = static_cast<size_t>(backlogMb) << 20;
  // Named after the robot, so uplinks of different robots can share a directory: "/data/q" and
  // "arm7" give "/data/q/arm7.spool".
  if (!spoolDir.empty()) limits.spoolPath = spoolDir + "/" + up.robot + ".spool";
  limits.spoolBytes = static_cast<uint64_t>(spoolMb) << 20;
  limits.robot = up.robot;
  pub.robot = up.robot;
  // The backlog has to exist before the uplink, yet its callback needs the uplink. The lambda
  // therefore holds this variable by reference and sees the address assigned further down; no loss
  // record may be asked for before that.
  nats::Uplink* uplinkPtr = nullptr;
  nats::Backlog backlog(limits, [&uplinkPtr](const nats::Backlog::LossCounts& total,
                                             const nats::Backlog::LossCounts& since) {
    return uplinkPtr->MakeLossRecord(total, since);
  });
  std::string error;
  // Comes before Open, since the spool file lies inside this directory.
  if (!spoolDir.empty() && !MakeSpoolDir(spoolDir, &error)) {
    std::fprintf(stderr, "quorl-uplink: %s\n", error.c_str());
    return kUnreachable;
  }
  if (!backlog.Open(&error)) {
    std::fprintf(stderr, "quorl-uplink: %s\n", error.c_str());
    return kUnreachable;
  }
  nats::Publisher publisher(pub, &backlog);
  nats::Uplink uplink(up, &publisher);
  uplinkPtr = &uplink;
  // A failed start ends the run before any telemetry is received, with the exit status that fits
  // the cause. Both kinds of stream trouble share status 5.
  switch (publisher.Start(&error)) {
    case nats::Failure::kNone:
      break;
    case nats::Failure::kUnreachable:
      std::fprintf(stderr, "quorl-uplink: %s\n", error.c_str());
      return kUnreachable;
    case nats::Failure::kCredentials:
      std::fprintf(stderr, "quorl-uplink: %s\n", error.c_str());
      return kCredentials;
    case nats::Failure::kStreamConflict:
    case nats::Failure::kJetStream:
      std::fprintf(stderr, "quorl-uplink: %s\n", error.c_str());
      return kStream;
  }
  status("publishing to " + pub.url + ", stream " + pub.stream + ", as robot " + up.robot);
  const auto result = uplink.Run(&g_stop);
  // Stopped before the counts are read, so that messages acknowledged during the wait are in the
  // summary.
  const bool drained = publisher.Stop(3000);
  const auto c = publisher.counts();
  const auto& u = uplink.counts();
  std::string last = "packets " + std::to_string(u.packets) + ", meta records " +
                     std::to_string(u.metaRecords) + ", lost in the backlog " +
                     std::to_string(backlog.dropped()) + ", acknowledged " +
                     std::to_string(c.acked);
  if (backlog.damagedSpoolRecords() > 0) {
    last += ", damaged spool records " + std::to_string(backlog.damagedSpoolRecords());
  }
  if (c.refused > 0) last += ", refused " + std::to_string(c.refused);
  if (!drained) {
    last += ", left unacknowledged " + std::to_string(backlog.inMemory());
    // The spool is reported in bytes, unlike the count before it. What it holds is left for the
    // next run.
    if (backlog.spooled() > 0) {
      last += " and " + std::to_string(backlog.spooled()) + " bytes in the spool";
    }
  }
  // The run's own failure is judged before undelivered messages, so status 2 or 3 wins over 6. The
  // summary, with what was left over, is then a status line that --quiet hides.
  if (result == nats::Uplink::Result::kNoHub) {
    status(last);
    std::fprintf(stderr, "quorl-uplink: %s\n", uplink.wireError().c_str());
    return 2;
  }
  if (result == nats::Uplink::Result::kWireError) {
    status(last);
    std::fprintf(stderr, "quorl-uplink: %s\n", uplink.wireError().c_str());
    return kWire;
  }
  if (!drained) {
    // What could not be delivered is an error, told even with --quiet.
    std::fprintf(stderr, "quorl-uplink: %s\n", last.c_str());
    return kUndelivered;
  }
  status(last);
  return kDone;
}
