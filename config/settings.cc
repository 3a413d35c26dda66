#include "config/settings.h"

#include <unistd.h>

#include <string>

#include "config/config_reader.h"
#include "platform/files.h"

namespace quorl {

// Global by design: these are the process's settings, read from the card's
// files at start and again on SIGHUP (the daemon's reload). OutputOn and the
// stream-output settings are read where they take effect (the pump, the
// profile records) at each run, so a reload need reach no object; the host
// timeout is handed to the TCP/IP stack. Kernel's thread only.
int32_t OutputOn = 1;
int32_t HostTimeoutMs = kDefaultHostTimeoutMs;
StreamOutputSettings streamOutputSettings;

void ReadWavelanSettings(uint8_t* senderId, int32_t* outputOn) {
  ConfigReader reader;
  reader.Load(kWavelanConfigPath);
  // Stays 1 if the key is missing. A stored 300 is 256 + 44, so the sender becomes 44.
  int32_t id = 1;
  reader.GetInt("SenderID", &id);
  reader.GetInt("OutputOn", outputOn);
  reader.GetInt("HostTimeoutMs", &HostTimeoutMs);
  // The block header has one byte for it: keep the low 8 bits.
  *senderId = static_cast<uint8_t>(static_cast<uint32_t>(id) & 0xFFu);
}

void StreamOutputSettings::Reset() { *this = StreamOutputSettings(); }

void StreamOutputSettings::Load(const char* path) {
  ConfigReader reader;
  reader.Load(path);
  const char* streamOutputPath;
  // The text belongs to `reader`, which lives until LoadFile is done.
  if (reader.GetString("stream_output_cfg", &streamOutputPath)) LoadFile(streamOutputPath);
}

void StreamOutputSettings::LoadFile(const char* path) {
  ConfigReader reader;
  reader.Load(path);
  // Keys in their lookup order; the two flags sit between the two runs.
  struct IntKey {
    const char* key;
    int32_t StreamOutputSettings::*field;
  };
  static constexpr IntKey kBefore[] = {
      {"dump_vision_avg_color", &StreamOutputSettings::dump_vision_avg_color},
      {"dump_vision_color_area", &StreamOutputSettings::dump_vision_color_area},
      {"dump_vision_raw", &StreamOutputSettings::dump_vision_raw},
      {"dump_vision_rle", &StreamOutputSettings::dump_vision_rle},
      {"dump_vision_obj", &StreamOutputSettings::dump_vision_obj},
      {"dump_vision_radial_map", &StreamOutputSettings::dump_vision_radial_map},
      {"dump_model_obj", &StreamOutputSettings::dump_model_obj},
      {"dump_beh_act", &StreamOutputSettings::dump_beh_act},
      {"dump_localization", &StreamOutputSettings::dump_localization},
      {"dump_move_update", &StreamOutputSettings::dump_move_update},
  };
  static constexpr IntKey kAfter[] = {
      {"dump_g_sensor", &StreamOutputSettings::dump_g_sensor},
      {"dump_foot_sensor", &StreamOutputSettings::dump_foot_sensor},
      {"dump_duty_cycle", &StreamOutputSettings::dump_duty_cycle},
      {"dump_team_msg_mgr_obj", &StreamOutputSettings::dump_team_msg_mgr_obj},
      {"dump_behavior_names", &StreamOutputSettings::dump_behavior_names},
      {"dump_behavior_trace", &StreamOutputSettings::dump_behavior_trace},
  };
  for (const IntKey& k : kBefore) reader.GetInt(k.key, &(this->*k.field));
  // The bool fields can't be bound to GetInt's int32_t target, so this holds the number first. It
  // starts without a value and is read only after GetInt has returned true.
  int32_t flag;
  if (reader.GetInt("dump_rate", &flag)) dump_rate = flag != 0;
  if (reader.GetInt("dump_profile", &flag)) dump_profile = flag != 0;
  for (const IntKey& k : kAfter) reader.GetInt(k.key, &(this->*k.field));
  // Not one of the producers' dump_ keys: the daemon's own.
  if (reader.GetInt("idle_poll_us", &flag) && flag >= 0) idle_poll_us = flag;
}

void LoadStreamOutputSettings() {
  // Missing keys leave fields alone, so without this step values from an earlier load would
  // survive.
  streamOutputSettings.Reset();
  streamOutputSettings.Load(kMainConfigPath);
}

ProducerMemorySettings ReadProducerMemorySettings(const char* path) {
  ProducerMemorySettings settings;
  const std::string resolved = ResolveCardPath(path);
  // Checked before Load, which would print a problem line for an unreadable file.
  if (resolved.empty() || access(resolved.c_str(), R_OK) != 0) return settings;
  ConfigReader reader;
  reader.Load(path);
  int32_t mb = 0;
  if (reader.GetInt("producer_memory_mb", &mb) && mb >= 1) {
    // Widened before the shift: 4096 MiB is 4294967296 bytes, which no longer fits in 32 bits.
    settings.totalBytes = static_cast<uint64_t>(mb) << 20;
  }
  if (reader.GetInt("producer_region_mb", &mb) && mb >= 1) {
    settings.regionBytes = static_cast<uint64_t>(mb) << 20;
  }
  return settings;
}

}  // namespace quorl
