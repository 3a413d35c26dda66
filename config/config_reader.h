// ConfigReader: one key/value settings file, read into a table.
//
// Syntax. A file is a sequence of statements `key = value;`. A key ends at
// the first "=", a value at the next ";"; statements may span lines and share
// them. "//" starts a comment up to the line feed, wherever it stands (inside
// a key, a value or double quotes); the line feed itself stays. Around keys
// and values the front loses space, tab, LF and CR, the end any isspace
// character (those plus VT and FF). A value of two or more characters that
// begins and ends with '"' loses both quotes; nothing else is unquoted and
// there is no escape. The first statement of a key wins.
//
// Reading stops, keeping what was stored before, at:
//   - a statement whose key part ends in ";" (`x = 1;; y = 2;` keeps x only);
//   - the end of the file (an unfinished statement is dropped);
//   - more than 1023 bytes between two delimiters, comments included;
//   - a read error, or kMaxFileBytes read (see Load).
//
// Bytes. A file is untrusted bytes: anything may be in it, NUL included. A
// NUL byte ends the text of its key or value (the rest of that key or value,
// up to its delimiter, is dropped), so every stored text is a complete C
// string and lookups by C string see all of it.
//
// Lifetime: create, Load once, look up, destroy. Text handed out by
// GetString belongs to the reader and dies with it.
//
// Thread safety: none; one thread from creation to destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

class ConfigReader {
 public:
  // Bytes the buffer can hold unconsumed: the longest run from just after
  // one delimiter up to and including the next.
  static constexpr int32_t kMaxPending = 1023;
  // The most bytes asked of the file in one read.
  static constexpr int32_t kMaxRead = 132;
  // The most bytes read of one file; settings files are a few hundred.
  static constexpr int64_t kMaxFileBytes = 1 << 20;

  ConfigReader() = default;
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;

  // Reads the file at `path` (a card path, see platform/files.h) and stores
  // its statements. A problem is reported on standard output in two lines:
  //
  //   problem reading file /MS/config/wavelan.cfg
  //     /media/card/config/wavelan.cfg: No such file or directory
  //
  // the path as given, then the machine path and a reason, one line for
  // each reason that applies. Problems: the
  // file cannot be opened; it is not a regular file (a FIFO, a device or a
  // directory is not read at all); a read fails; it is larger than
  // kMaxFileBytes (the rest is not read); it holds binary bytes (control
  // characters other than white space; still read as the syntax says); or
  // reading stopped early or dropped a statement (the line is named).
  // What was stored before a problem stays.
  void Load(const char* path);

  // No reports (for fuzzing).
  void SetQuiet(bool quiet) { quiet_ = quiet; }

  // Present keys set *value and return true; a missing key returns false and
  // leaves *value untouched.
  //
  // GetString hands out the reader's own copy of the text.
  bool GetString(const char* key, const char** value) const;
  // The number the text begins with, as atoi on a 32-bit target: leading
  // isspace, an optional sign, decimal digits up to the first other byte;
  // no digits give 0, a number beyond int32 gives the nearest limit.
  bool GetInt(const char* key, int32_t* value) const;
  // The text converted as strtod does (0.0 when it is no number).
  bool GetReal(const char* key, double* value) const;

  // Number of stored keys.
  size_t EntryCount() const { return entries_.size(); }

 private:
  enum class Token { kFound, kNone, kReadError };

  // One statement into entries_. False when reading is to stop.
  bool ReadPair();
  // The next token ending in one of `delimiters` (comments removed, the
  // delimiter last) into *token.
  Token NextToken(std::string_view delimiters, std::string* token);
  // Drops the final delimiter and everything from the first NUL, then trims.
  static void FinishText(std::string* text);
  // Line number of buffer_[index]; index of the first byte before `limit`
  // that is neither white space nor comment (0 when there is none).
  int64_t LineAt(int32_t index) const;
  int32_t FirstWord(int32_t limit) const;
  // The same, or -1 when there is none.
  int32_t FindWord(int32_t limit) const;
  // Notes why the unconsumed bytes were left: a run too long, or the end of
  // the file inside a statement.
  void NoteUnfinished(bool tooLong);
  void Report(const char* path, const std::string& reason) const;
  void Report(const char* path, const std::vector<std::string>& reasons) const;
  static void Trim(std::string* text);

  // Ordered by byte-wise comparison, as strcmp orders C strings (stored
  // texts hold no NUL). std::less<> lets lookups take a string_view.
  std::map<std::string, std::string, std::less<>> entries_;
  int fd_ = -1;
  bool readFailed_ = false;
  char buffer_[kMaxPending + 1] = {};
  // Unconsumed bytes at the front of buffer_, 0 to kMaxPending.
  int32_t fill_ = 0;
  bool quiet_ = false;
  // What Load reports, found while reading.
  int64_t bytesRead_ = 0;
  int64_t linesConsumed_ = 0;  // line feeds in the bytes consumed so far
  int64_t tokenLine_ = 1;      // the line the last token began on
  int64_t binaryAt_ = -1;      // line of the first binary byte, or -1
  bool truncated_ = false;
  std::string note_;
};

}  // namespace quorl
