// A real slow link made by the kernel: two network namespaces joined by a
// veth pair, the first side's egress shaped by a token bucket (tc tbf), so
// that what a program in namespace A sends to one in namespace B crosses a
// link of the given rate, with the kernel's own TCP on both ends.
//
//   A: 10.77.0.1/30 on <veth>a  --tbf RATE-->  B: 10.77.0.2/30 on <veth>b
//
// Names carry the process id and a counter, so tests running in parallel
// each get their own pair. The destructor deletes both namespaces by name
// (the veth pair goes with them), whatever the test did in between, and a
// failed Make deletes what it made.
//
// Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN for `ip netns`): Make returns
// null with the reason otherwise, for the caller to skip with.
//
// Thread safety: none. Runs `ip` and `tc` through posix_spawn, by their
// absolute paths (/usr/sbin or /sbin).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quorl::support {

class ShapedLink {
 public:
  static constexpr const char* kAddressA = "10.77.0.1";
  static constexpr const char* kAddressB = "10.77.0.2";

  // `rate` in tc's syntax ("2mbit"); `latency` bounds the shaper's queue
  // ("100ms"). Null, with the reason in *why, when the link cannot be made.
  static std::unique_ptr<ShapedLink> Make(const std::string& rate, const std::string& latency,
                                          std::string* why);
  ~ShapedLink();
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // A command line that runs `argv` inside namespace A or B.
  std::vector<std::string> InA(const std::vector<std::string>& argv) const;
  std::vector<std::string> InB(const std::vector<std::string>& argv) const;
  const std::string& NameA() const { return nsA_; }
  const std::string& NameB() const { return nsB_; }

  // Makes `name` ("reno") the congestion control of the sockets made in
  // namespace A from now on that choose none. A namespace may pick only
  // the kernel's unrestricted ones (tcp_allowed_congestion_control): reno
  // is always among them. 0, or the command's exit status (-1: it could not
  // run), with its output in *why.
  int SetDefaultCongestionControlA(const std::string& name, std::string* why) const;

  // Runs a command to its end; its exit status, or -1 when it could not run.
  // Its output is discarded; `output`, when given, receives its standard
  // output and error.
  static int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

 private:
  ShapedLink(std::string a, std::string b) : nsA_(std::move(a)), nsB_(std::move(b)) {}
  std::string nsA_, nsB_;
};

}  // namespace quorl::support
