// Quorl's settings, read from three files on the memory card:
//
//   /MS/config/wavelan.cfg    SenderID, OutputOn, HostTimeoutMs (at construction)
//   /MS/config/config.cfg     stream_output_cfg = <path>  (at Init)
//   <path>                    the dump_ keys of StreamOutputSettings
//
// Each file is read once. A file that cannot be read prints its "problem
// reading file" line (see ConfigReader) and leaves every default standing; a
// missing key leaves its own default.
//
// Thread safety: the process-wide variables below belong to the object's one
// thread; nothing here locks.
#pragma once

#include <cstdint>

namespace quorl {

constexpr char kWavelanConfigPath[] = "/MS/config/wavelan.cfg";
constexpr char kMainConfigPath[] = "/MS/config/config.cfg";

// 0 stops the output pump from taking packets; any other value lets it run.
// 1 from program start.
extern int32_t OutputOn;

// Milliseconds a connected host may take no byte while data wait for it (its
// receive window stays shut, or its machine no longer acknowledges) before
// it is disconnected, so that the next host can connect; 0 or less: no such
// limit. kDefaultHostTimeoutMs from program start.
constexpr int32_t kDefaultHostTimeoutMs = 30000;
extern int32_t HostTimeoutMs;

// Reads kWavelanConfigPath: *senderId becomes the low 8 bits of SenderID
// (1 when the key is missing; 300 gives 44, -1 gives 255); *outputOn takes
// OutputOn as it is, or keeps its value when the key is missing; the
// process-wide HostTimeoutMs takes the key HostTimeoutMs likewise.
void ReadWavelanSettings(uint8_t* senderId, int32_t* outputOn);

// What the producing modules are asked to dump. Each field is named after its
// key. Of these, Quorl itself consults only dump_profile (the pump's
// profiling reports).
struct StreamOutputSettings {
  int32_t dump_vision_color_area = 0;
  int32_t dump_vision_avg_color = 0;
  int32_t dump_vision_raw = 0;
  int32_t dump_vision_rle = 0;
  int32_t dump_vision_obj = 0;
  int32_t dump_vision_radial_map = 0;
  int32_t dump_model_obj = 0;
  int32_t dump_beh_act = 0;
  int32_t dump_localization = 0;
  int32_t dump_move_update = 0;
  int32_t dump_g_sensor = 0;
  int32_t dump_foot_sensor = 0;
  int32_t dump_duty_cycle = 0;
  int32_t dump_team_msg_mgr_obj = 0;
  int32_t dump_behavior_names = 0;
  int32_t dump_behavior_trace = 0;
  bool dump_rate = true;
  bool dump_profile = false;
  // How long the pump waits after a run that found nothing, in µs (at least
  // 1; default 100). 0: only until a producer wakes it, when every source
  // can, with a safety poll every kSafetyPollMicros; otherwise 100.
  int32_t idle_poll_us = 100;

  // Every field to its default.
  void Reset();
  // Reads the file at `path` (normally kMainConfigPath); when it holds
  // stream_output_cfg, LoadFile with that key's text exactly as written.
  // Without that key no further file is opened.
  void Load(const char* path);
  // Reads a stream-output settings file: each dump_ key present sets its
  // field (integers as they are; dump_rate and dump_profile true unless 0).
  void LoadFile(const char* path);

  friend bool operator==(const StreamOutputSettings&, const StreamOutputSettings&) = default;
};

// The process-wide record.
extern StreamOutputSettings streamOutputSettings;

// What the daemon maps for producers' regions at once, from kMainConfigPath:
// producer_memory_mb (all regions together) and producer_region_mb (any one
// region), in MiB, each 1024 (1 GiB) by default or when below 1. A missing
// file leaves the defaults without a word: Init reports it already.
struct ProducerMemorySettings {
  uint64_t totalBytes = uint64_t{1024} << 20;
  uint64_t regionBytes = uint64_t{1024} << 20;
};
ProducerMemorySettings ReadProducerMemorySettings(const char* path = kMainConfigPath);

// What Init does: streamOutputSettings.Reset(), then Load(kMainConfigPath).
void LoadStreamOutputSettings();

}  // namespace quorl
