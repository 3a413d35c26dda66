/*
 * Checks how settings files on a temporary card become values in memory, including missing keys,
 * odd numbers and unreadable files. Most tests write small files through TempCard, run one loader
 * and compare the result with a default-constructed record, so an unexpected change in another
 * field also fails. Captured standard output shows whether a problem was reported, and the open
 * counter shows how many files were tried. Tests that touch process-wide variables set them first,
 * because those outlive a single test.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/config_reader.h"
#include "config/temp_card.h"
#include "platform/files.h"

namespace quorl {
namespace {

struct IntField {
  const char* key;
  int32_t StreamOutputSettings::*field;
};

// The shared table lets tests walk the integer dump fields by key and member pointer. Its order
// matters only in that writing and checking loops must agree on it. An integer dump key added to
// the settings needs a row here to be covered.
const std::vector<IntField>& IntFields() {
  static const std::vector<IntField> fields = {
      {"dump_vision_color_area", &StreamOutputSettings::dump_vision_color_area},
      {"dump_vision_avg_color", &StreamOutputSettings::dump_vision_avg_color},
      {"dump_vision_raw", &StreamOutputSettings::dump_vision_raw},
      {"dump_vision_rle", &StreamOutputSettings::dump_vision_rle},
      {"dump_vision_obj", &StreamOutputSettings::dump_vision_obj},
      {"dump_vision_radial_map", &StreamOutputSettings::dump_vision_radial_map},
      {"dump_model_obj", &StreamOutputSettings::dump_model_obj},
      {"dump_beh_act", &StreamOutputSettings::dump_beh_act},
      {"dump_localization", &StreamOutputSettings::dump_localization},
      {"dump_move_update", &StreamOutputSettings::dump_move_update},
      {"dump_g_sensor", &StreamOutputSettings::dump_g_sensor},
      {"dump_foot_sensor", &StreamOutputSettings::dump_foot_sensor},
      {"dump_duty_cycle", &StreamOutputSettings::dump_duty_cycle},
      {"dump_team_msg_mgr_obj", &StreamOutputSettings::dump_team_msg_mgr_obj},
      {"dump_behavior_names", &StreamOutputSettings::dump_behavior_names},
      {"dump_behavior_trace", &StreamOutputSettings::dump_behavior_trace},
  };
  return fields;
}

TEST(Settings, OutputOnIsOneAtProgramStart) { EXPECT_EQ(OutputOn, 1); }

TEST(Settings, WavelanFileSetsTheHostTimeoutAndAMissingKeyKeepsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    // Seeded with a value unlike the default, so that keeping the old value can be told apart from
    // resetting to 30000.
    int32_t before;
    int32_t after;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 1234, 1234},
      {"key missing", "SenderID = 3;", 1234, 1234},
      {"set", "HostTimeoutMs = 500;", 1234, 500},
      {"off", "HostTimeoutMs = 0;", 1234, 0},
      {"beside the others", "SenderID = 3; HostTimeoutMs = 45000; OutputOn = 1;", 7, 45000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    if (c.file) card.Write(kWavelanConfigPath, *c.file);
    HostTimeoutMs = c.before;
    uint8_t senderId = 0;
    int32_t outputOn = 1;
    // The case without a file prints a problem line. It is captured and dropped here, as this test
    // looks only at the timeout.
    testing::internal::CaptureStdout();
    ReadWavelanSettings(&senderId, &outputOn);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(HostTimeoutMs, c.after);
  }
  // The variable is process-wide, so the default is put back for whatever test runs next in this
  // process.
  HostTimeoutMs = kDefaultHostTimeoutMs;
}

TEST(Settings, WavelanFileSetsSenderIdAndOutputOn) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no wavelan.cfg on the card
    int32_t outputOnBefore;
    uint8_t senderId;
    int32_t outputOn;
  };
  // The number is clamped to int32 before the low byte is taken: 99999999999 becomes 2147483647,
  // whose low 8 bits are 255. A value that is no number counts as present and reads as 0, so it
  // replaces the default sender 1.
  const Case cases[] = {
      {"no file", std::nullopt, 1, 1, 1},
      {"output off", "OutputOn = 0;", 1, 1, 0},
      {"sender id 300 keeps its low byte", "SenderID = 300;", 1, 44, 1},
      {"sender id -1", "SenderID = -1;", 1, 255, 1},
      {"sender id beyond int32 clamps first", "SenderID = 99999999999;", 1, 255, 1},
      {"sender id not a number", "SenderID = abc;", 1, 0, 1},
      {"both", "SenderID = 7; OutputOn = 5;", 1, 7, 5},
      {"missing OutputOn keeps the variable", "SenderID = 2;", 9, 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    if (c.file) card.Write(kWavelanConfigPath, *c.file);
    // No case expects 99, so a sender id that was never written would show up.
    uint8_t senderId = 99;
    int32_t outputOn = c.outputOnBefore;
    testing::internal::CaptureStdout();
    ReadWavelanSettings(&senderId, &outputOn);
    std::string printed = testing::internal::GetCapturedStdout();
    // Only the case without a file may print, and then exactly the one problem report. Odd values
    // such as abc are accepted silently.
    EXPECT_EQ(printed, c.file ? "" : card.Problem(kWavelanConfigPath, std::strerror(ENOENT)));
    EXPECT_EQ(senderId, c.senderId);
    EXPECT_EQ(outputOn, c.outputOn);
  }
}

TEST(Settings, ResetRestoresEveryDefault) {
  StreamOutputSettings settings;
  EXPECT_TRUE(settings.dump_rate);
  EXPECT_FALSE(settings.dump_profile);
  for (const IntField& f : IntFields()) EXPECT_EQ(settings.*f.field, 0) << f.key;

  // The copy is taken only after the defaults were checked one by one, so the comparison after
  // Reset rests on verified values.
  const StreamOutputSettings defaults = settings;
  for (const IntField& f : IntFields()) settings.*f.field = 3;
  settings.dump_rate = false;
  settings.dump_profile = true;
  settings.Reset();
  EXPECT_EQ(settings, defaults);
}

// Every key reaches its own field: distinct values catch a crossed wire.
TEST(Settings, StreamOutputFileSetsEveryField) {
  TempCard card;
  card.Write(kMainConfigPath, "stream_output_cfg = \"/MS/config/stream_output.cfg\";");
  std::string text;
  int32_t value = 100;
  // The 16 fields get 100 to 115 in table order. Two swapped fields would each show the other's
  // number.
  for (const IntField& f : IntFields())
    text += std::string(f.key) + " = " + std::to_string(value++) + ";\n";
  // Both flags are set against their defaults: dump_rate from true to false, dump_profile from
  // false to true. A flag that was not read would therefore fail.
  text += "dump_rate = 0;\ndump_profile = 5;\n";
  card.Write("/MS/config/stream_output.cfg", text);

  StreamOutputSettings settings;
  // Only the difference is compared, so opens made by earlier tests don't count. Load should try
  // two files: the main one and the one it names.
  uint64_t opensBefore = OpenAttemptCount();
  testing::internal::CaptureStdout();
  settings.Load(kMainConfigPath);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(OpenAttemptCount() - opensBefore, 2u);
  // Restarted so that the second walk expects the same numbers that the first one wrote.
  value = 100;
  for (const IntField& f : IntFields()) EXPECT_EQ(settings.*f.field, value++) << f.key;
  EXPECT_FALSE(settings.dump_rate);
  EXPECT_TRUE(settings.dump_profile);
}

TEST(Settings, FlagsAreTrueUnlessZero) {
  struct Case {
    const char* text;
    bool dumpRate;
    bool dumpProfile;
  };
  // The flag is compared with zero, not tested for being positive, so -1 gives true. The text abc
  // reads as 0 and gives false, and an empty file leaves dump_rate true and dump_profile false.
  for (const Case& c :
       {Case{"dump_profile = 5;", true, true}, Case{"dump_profile = 0;", true, false},
        Case{"dump_profile = -1; dump_rate = 7;", true, true},
        Case{"dump_profile = abc;", true, false}, Case{"", true, false}}) {
    SCOPED_TRACE(c.text);
    TempCard card;
    card.Write("/MS/so.cfg", c.text);
    StreamOutputSettings settings;
    settings.LoadFile("/MS/so.cfg");
    EXPECT_EQ(settings.dump_rate, c.dumpRate);
    EXPECT_EQ(settings.dump_profile, c.dumpProfile);
  }
}

TEST(Settings, FileSettingOnlyDumpRateLeavesTheRestAtDefaults) {
  TempCard card;
  card.Write("/MS/so.cfg", "dump_rate = 0;");
  StreamOutputSettings settings;
  settings.LoadFile("/MS/so.cfg");
  StreamOutputSettings expected;
  expected.dump_rate = false;
  EXPECT_EQ(settings, expected);
}

TEST(Settings, MissingKeyLeavesItsFieldAsItWas) {
  TempCard card;
  card.Write("/MS/so.cfg", "dump_vision_raw = 4;");
  StreamOutputSettings settings;
  // These start values differ from the defaults. LoadFile does not reset the record first, so 9
  // and true must survive a file that sets only dump_vision_raw.
  settings.dump_vision_rle = 9;
  settings.dump_profile = true;
  settings.LoadFile("/MS/so.cfg");
  EXPECT_EQ(settings.dump_vision_raw, 4);
  EXPECT_EQ(settings.dump_vision_rle, 9);
  EXPECT_TRUE(settings.dump_profile);
}

TEST(Settings, ConfigWithoutStreamOutputKeyOpensNoThirdFile) {
  TempCard card;
  // The path stands under a different key, so it must not be followed. If it were, dump_profile
  // would turn true and the count would be 2.
  card.Write(kMainConfigPath, "other = \"/MS/config/stream_output.cfg\";");
  card.Write("/MS/config/stream_output.cfg", "dump_profile = 1;");
  StreamOutputSettings settings;
  uint64_t opensBefore = OpenAttemptCount();
  settings.Load(kMainConfigPath);
  EXPECT_EQ(OpenAttemptCount() - opensBefore, 1u);
  EXPECT_EQ(settings, StreamOutputSettings());
}

TEST(Settings, UnreadableFilesAreReportedAndLeaveDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    const char* unread;  // the path reported
  };
  const Case cases[] = {
      {"no config.cfg", std::nullopt, kMainConfigPath},
      {"stream output file missing", "stream_output_cfg = /MS/config/none.cfg;",
       "/MS/config/none.cfg"},
      // Not a card path, with its space: opened as it is, relative.
      {"stream output path is used as written", "stream_output_cfg = \" /MS/config/so.cfg\";",
       " /MS/config/so.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCard card;
    if (c.config) card.Write(kMainConfigPath, *c.config);
    // This file exists in every case. In the last one, a loader that trimmed the leading space
    // would find it and set dump_profile, failing the comparison with the defaults.
    card.Write("/MS/config/so.cfg", "dump_profile = 1;");
    StreamOutputSettings settings;
    testing::internal::CaptureStdout();
    settings.Load(kMainConfigPath);
    // The whole output is compared, so a second report would fail as well. Problem leaves the path
    // with the leading space unmapped, because it does not start with the card prefix.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              card.Problem(c.unread, std::strerror(ENOENT)));
    EXPECT_EQ(settings, StreamOutputSettings());
  }
}

// Files that hold no settings leave the defaults; a binary or oversized one
// says so, an empty one is silent.
TEST(Settings, EmptyBinaryAndHugeFilesGiveDefaults) {
  // A fixed seed gives the same 64 KiB of bytes in every run, so a failure can be repeated.
  std::mt19937 random(3);
  std::string binary(64 * 1024, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  std::string huge;
  // Grows to at least 2097152 bytes, twice the limit of 1048576. The keys dump_x0, dump_x1 and so
  // on match no setting, so the part that is read still leaves the defaults.
  for (int i = 0; huge.size() < (2u << 20); ++i) huge += "dump_x" + std::to_string(i) + " = 1;\n";
  // Pointers avoid copying the large strings, which outlive the loop. The reasons are fragments
  // because the full message also holds the machine path and, for binary content, a line number.
  const std::pair<const std::string*, const char*> cases[] = {
      {&binary, ": binary content (a control byte on line "},
      {&huge, ": larger than 1048576 bytes; the rest of the file is not read"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(reason);
    TempCard card;
    card.Write("/MS/so.cfg", *text);
    StreamOutputSettings settings;
    testing::internal::CaptureStdout();
    settings.LoadFile("/MS/so.cfg");
    const std::string printed = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(printed.rfind("problem reading file /MS/so.cfg\n", 0), 0u) << printed;
    EXPECT_NE(printed.find(reason), std::string::npos) << printed;
    EXPECT_EQ(settings, StreamOutputSettings());
  }
  TempCard card;
  card.Write("/MS/so.cfg", "");
  StreamOutputSettings settings;
  testing::internal::CaptureStdout();
  settings.LoadFile("/MS/so.cfg");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(settings, StreamOutputSettings());
}

TEST(Settings, InitResetsTheProcessRecordBeforeLoading) {
  TempCard card;
  card.Write(kMainConfigPath, "stream_output_cfg = /MS/so.cfg;");
  card.Write("/MS/so.cfg", "dump_beh_act = 2;");
  streamOutputSettings.dump_profile = true;
  // The file doesn't mention this key or dump_profile, so only the reset can clear them.
  streamOutputSettings.dump_model_obj = 8;
  LoadStreamOutputSettings();
  StreamOutputSettings expected;
  expected.dump_beh_act = 2;
  EXPECT_EQ(streamOutputSettings, expected);
}

// The card shipped in the repository: every key spelled right, all defaults.
// Every key, at its default but for idle_poll_us, which the card sets to the
// low-power value it explains.
TEST(Settings, ExampleCardHoldsEveryKeyAtItsDefault) {
  // The two literals are joined at compile time, so QUORL_SOURCE_DIR must be defined as a string
  // literal.
  SetCardRoot(QUORL_SOURCE_DIR "/card");
  testing::internal::CaptureStdout();
  uint8_t senderId = 0;
  // Both variables start at 0, so the expected 1 has to come from the file.
  int32_t outputOn = 0;
  ReadWavelanSettings(&senderId, &outputOn);
  StreamOutputSettings settings;
  settings.dump_rate = false;  // so that the file must set it back
  settings.Load(kMainConfigPath);
  // The settings record can't tell a missing key from one that holds the default. The files are
  // therefore loaded again into plain readers, which can be asked for each key.
  ConfigReader streamOutput;
  streamOutput.Load("/MS/config/stream_output.cfg");
  ConfigReader wavelan;
  wavelan.Load(kWavelanConfigPath);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Dropped only after the last Load, since the card paths resolve against this root. The readers
  // answer the later lookups from what they have loaded.
  SetCardRoot(nullptr);

  EXPECT_EQ(senderId, 1);
  EXPECT_EQ(outputOn, 1);
  StreamOutputSettings expected;
  expected.idle_poll_us = 0;
  EXPECT_EQ(settings, expected);
  int32_t value;
  for (const char* key : {"SenderID", "OutputOn", "HostTimeoutMs"}) {
    EXPECT_TRUE(wavelan.GetInt(key, &value)) << key;
  }
  EXPECT_TRUE(wavelan.GetInt("HostTimeoutMs", &value));
  EXPECT_EQ(value, kDefaultHostTimeoutMs) << "the example card documents the default";
  for (const IntField& f : IntFields()) EXPECT_TRUE(streamOutput.GetInt(f.key, &value)) << f.key;
  for (const char* key : {"dump_rate", "dump_profile"}) {
    EXPECT_TRUE(streamOutput.GetInt(key, &value)) << key;
  }
  EXPECT_TRUE(streamOutput.GetInt("idle_poll_us", &value));
  // 16 integer dump keys, two flags and idle_poll_us make 19 entries. An extra or misspelt key on
  // the card would change the count or fail a lookup above.
  EXPECT_EQ(streamOutput.EntryCount(), IntFields().size() + 3);
}

}  // namespace
}  // namespace quorl
