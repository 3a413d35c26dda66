#include "quorl/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace quorl {
namespace {

using Code = Status::Code;

TEST(Status, EachFailureKeepsItsCodeAndJoinsWhatFailedToWhy) {
  struct Case {
    Status status;
    Code code;
    const char* message;
    const char* text;
  } cases[] = {
      {Status::InvalidArgument("--size", "larger than --buffer"), Code::kInvalidArgument,
       "--size: larger than --buffer", "Invalid argument: --size: larger than --buffer"},
      {Status::NotFound("no stream 3"), Code::kNotFound, "no stream 3", "Not found: no stream 3"},
      {Status::FailedPrecondition("after Publish"), Code::kFailedPrecondition, "after Publish",
       "Failed precondition: after Publish"},
      {Status::Corruption("a.qrec", "entry at byte 9: unknown kind 7"), Code::kCorruption,
       "a.qrec: entry at byte 9: unknown kind 7",
       "Corruption: a.qrec: entry at byte 9: unknown kind 7"},
      {Status::IoError("", "disk full"), Code::kIoError, "disk full", "IO error: disk full"},
      {Status::Unavailable("no daemon at /x"), Code::kUnavailable, "no daemon at /x",
       "Unavailable: no daemon at /x"},
      {Status::Refused("daemon", "full"), Code::kRefused, "daemon: full", "Refused: daemon: full"},
      {Status::FromErrno("f: cannot create", ENOENT), Code::kIoError,
       "f: cannot create: No such file or directory",
       "IO error: f: cannot create: No such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.status.ok()) << c.text;
    EXPECT_EQ(c.status.code(), c.code) << c.text;
    EXPECT_EQ(c.status.message(), c.message);
    EXPECT_EQ(c.status.Message(), c.message);
    EXPECT_EQ(c.status.ToString(), c.text);
  }
}

TEST(Status, SuccessIsEmptyAndAnOkCodeMakesNoFailure) {
  const Status statuses[] = {Status(), Status::Ok(), Status(Code::kOk, "ignored")};
  for (const Status& s : statuses) {
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.code(), Code::kOk);
    EXPECT_EQ(s.message(), "");
    EXPECT_EQ(s.ToString(), "OK");
  }
}

TEST(Status, FromErrnoReadsErrnoWhenNotGivenOne) {
  errno = EACCES;
  const Status s = Status::FromErrno("open x");
  EXPECT_EQ(s.message(), "open x: Permission denied");
}

TEST(Status, CopiesAreIndependentAndMovesLeaveSuccessBehind) {
  Status a = Status::Corruption("bad byte");
  Status b = a;
  a = Status::NotFound("gone");
  EXPECT_EQ(b.ToString(), "Corruption: bad byte");
  EXPECT_EQ(a.ToString(), "Not found: gone");
  Status c = std::move(b);
  EXPECT_EQ(c.ToString(), "Corruption: bad byte");
  EXPECT_TRUE(b.ok());  // NOLINT(bugprone-use-after-move): moved-from is success
  const Status& same = c;
  c = same;  // self-assignment keeps the failure
  EXPECT_EQ(c.ToString(), "Corruption: bad byte");
  c = Status();
  EXPECT_TRUE(c.ok());
}

TEST(Status, AFixedFailureReadsItsStaticTextAndSurvivesCopies) {
  static const Status::Fixed kFull{Code::kRefused, "ring full"};
  const Status s(kFull);
  const Status copy = s;
  EXPECT_EQ(copy.code(), Code::kRefused);
  EXPECT_EQ(copy.message().data(), kFull.message);  // the same bytes, not a copy
  EXPECT_EQ(copy.ToString(), "Refused: ring full");
}

}  // namespace
}  // namespace quorl
