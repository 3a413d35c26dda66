#include "config/config_reader.h"

#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/files.h"

namespace quorl {

namespace {

// Leading white space of a key or value: the characters a line of text is
// made of around its words.
bool IsFrontSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// isspace in the "C" locale, spelled out so that a locale set by the program
// cannot change what a settings file means.
bool IsSpace(unsigned char c) { return IsFrontSpace(c) || c == '\v' || c == '\f'; }

// Bytes that no text file holds: control characters other than the white
// space the syntax knows.
bool IsBinary(unsigned char c) {
  return (c < 0x20 && !IsSpace(c)) || c == 0x7f;
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

void ConfigReader::Load(const char* path) {
  fill_ = 0;
  readFailed_ = false;
  note_.clear();
  bytesRead_ = 0;
  linesConsumed_ = 0;
  binaryAt_ = -1;
  truncated_ = false;
  fd_ = OpenReadOnly(path);
  if (fd_ < 0) {
    const int error = errno;
    Report(path, ResolveCardPath(path).empty() ? "the path climbs above the card root"
                                               : std::strerror(error));
    return;
  }
  // Only a regular file is read: a FIFO, a device or a directory could give
  // nothing, wait, or never end.
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Report(path, std::string(FileKind(st.st_mode)) + ", not a regular file");
    CloseFile(fd_);
    fd_ = -1;
    return;
  }
  while (ReadPair()) {
  }
  const int readError = errno;
  CloseFile(fd_);
  fd_ = -1;
  std::vector<std::string> reasons;
  if (readFailed_) reasons.push_back(std::string("read failed: ") + std::strerror(readError));
  if (truncated_) {
    reasons.push_back("larger than " + std::to_string(kMaxFileBytes) +
                      " bytes; the rest of the file is not read");
  }
  if (binaryAt_ >= 0) {
    reasons.push_back("binary content (a control byte on line " + std::to_string(binaryAt_) +
                      "): not a text file of settings");
  }
  if (!note_.empty()) reasons.push_back(note_);
  if (!reasons.empty()) Report(path, reasons);
}

void ConfigReader::Report(const char* path, const std::string& reason) const {
  Report(path, std::vector<std::string>{reason});
}

void ConfigReader::Report(const char* path, const std::vector<std::string>& reasons) const {
  if (quiet_) return;
  const std::string resolved = ResolveCardPath(path);
  std::fputs("problem reading file ", stdout);
  std::fputs(path != nullptr ? path : "", stdout);
  std::fputs("\n", stdout);
  // The machine path and the reasons, for whoever has to mend the card.
  const char* shown = !resolved.empty() ? resolved.c_str() : path != nullptr ? path : "";
  for (const std::string& reason : reasons) std::fprintf(stdout, "  %s: %s\n", shown, reason.c_str());
  std::fflush(stdout);
}

bool ConfigReader::ReadPair() {
  std::string key;
  Token got = NextToken("=;", &key);
  if (got != Token::kFound) {
    readFailed_ = got == Token::kReadError;
    return false;
  }
  // A statement without "=": the file is taken to end here.
  if (key.back() != '=') {
    note_ = "line " + std::to_string(tokenLine_) +
            ": a statement without \"=\"; the statements after it are not read";
    return false;
  }
  FinishText(&key);

  std::string value;
  got = NextToken(";", &value);
  if (got != Token::kFound) {
    readFailed_ = got == Token::kReadError;
    if (got == Token::kNone && note_.empty()) {
      note_ = "line " + std::to_string(tokenLine_) + ": the value of \"" + key +
              "\" is not ended by \";\"; it is dropped";
    }
    return false;
  }
  FinishText(&value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value.erase(value.size() - 1);
    value.erase(0, 1);
  }
  // emplace leaves an existing entry alone: the first statement wins.
  entries_.emplace(std::move(key), std::move(value));
  return true;
}

// The scan restarts at the front of the buffer after every read, so a "//"
// or a delimiter cut in two by a read is seen whole on the next pass and no
// comment state has to survive between reads.
ConfigReader::Token ConfigReader::NextToken(std::string_view delimiters, std::string* token) {
  for (;;) {
    int32_t end = -1;  // position of the delimiter
    int32_t kept = 0;  // bytes of [0, end] outside comments
    bool inComment = false;
    for (int32_t i = 0; i < fill_; ++i) {
      char c = buffer_[i];
      if (inComment) {
        if (c != '\n') continue;
        inComment = false;  // the line feed is an ordinary byte
      } else if (c == '/' && i + 1 < fill_ && buffer_[i + 1] == '/') {
        inComment = true;
        ++i;
        continue;
      }
      ++kept;
      if (delimiters.find(c) != std::string_view::npos) {
        end = i;
        break;
      }
    }

    if (end >= 0) {
      token->clear();
      token->reserve(static_cast<size_t>(kept));
      tokenLine_ = LineAt(FirstWord(end + 1));
      for (int32_t i = 0; i <= end; ++i) linesConsumed_ += buffer_[i] == '\n';
      inComment = false;
      for (int32_t i = 0; i <= end; ++i) {
        char c = buffer_[i];
        if (inComment) {
          if (c != '\n') continue;
          inComment = false;
        } else if (c == '/' && i + 1 <= end && buffer_[i + 1] == '/') {
          inComment = true;
          ++i;
          continue;
        }
        token->push_back(c);
      }
      fill_ -= end + 1;
      std::memmove(buffer_, buffer_ + end + 1, static_cast<size_t>(fill_));
      return Token::kFound;
    }

    int32_t room = kMaxPending - fill_;
    int32_t ask = room < kMaxRead ? room : kMaxRead;
    if (ask <= 0) {  // the run is too long: end of reading
      NoteUnfinished(true);
      return Token::kNone;
    }
    if (bytesRead_ >= kMaxFileBytes) {
      truncated_ = true;
      return Token::kNone;
    }
    long got = ReadSome(fd_, buffer_ + fill_, static_cast<size_t>(ask));
    if (got < 0) return Token::kReadError;
    if (got == 0) {
      NoteUnfinished(false);
      return Token::kNone;
    }
    if (got > ask) got = ask;
    const int32_t from = fill_;
    fill_ += static_cast<int32_t>(got);
    bytesRead_ += got;
    for (int32_t i = from; binaryAt_ < 0 && i < fill_; ++i) {
      if (IsBinary(static_cast<unsigned char>(buffer_[i]))) binaryAt_ = LineAt(i);
    }
  }
}

int64_t ConfigReader::LineAt(int32_t index) const {
  int64_t line = linesConsumed_ + 1;
  for (int32_t i = 0; i < index && i < fill_; ++i) line += buffer_[i] == '\n';
  return line;
}

int32_t ConfigReader::FindWord(int32_t limit) const {
  bool inComment = false;
  for (int32_t i = 0; i < limit && i < fill_; ++i) {
    const char c = buffer_[i];
    if (inComment) {
      inComment = c != '\n';
    } else if (c == '/' && i + 1 < fill_ && buffer_[i + 1] == '/') {
      inComment = true;
      ++i;
    } else if (!IsSpace(static_cast<unsigned char>(c))) {
      return i;
    }
  }
  return -1;
}

int32_t ConfigReader::FirstWord(int32_t limit) const {
  const int32_t at = FindWord(limit);
  return at < 0 ? 0 : at;
}

void ConfigReader::NoteUnfinished(bool tooLong) {
  if (!note_.empty()) return;
  const std::string line = "line " + std::to_string(LineAt(FirstWord(fill_)));
  if (tooLong) {
    note_ = line + ": more than " + std::to_string(kMaxPending) +
            " bytes without \"=\" or \";\"; the rest of the file is not read";
    return;
  }
  // The end of the file: is anything but white space and comments left?
  if (FindWord(fill_) >= 0) {
    note_ = line + ": the last statement is not ended by \";\"; it is dropped";
  }
}

void ConfigReader::FinishText(std::string* text) {
  text->pop_back();  // the delimiter
  size_t nul = text->find('\0');
  if (nul != std::string::npos) text->resize(nul);
  Trim(text);
}

void ConfigReader::Trim(std::string* text) {
  size_t a = 0;
  while (a < text->size() && IsFrontSpace(static_cast<unsigned char>((*text)[a]))) ++a;
  size_t b = text->size();
  while (b > a && IsSpace(static_cast<unsigned char>((*text)[b - 1]))) --b;
  text->erase(b);
  text->erase(0, a);
}

bool ConfigReader::GetString(const char* key, const char** value) const {
  if (key == nullptr) return false;
  auto it = entries_.find(std::string_view(key));
  if (it == entries_.end()) return false;
  *value = it->second.c_str();
  return true;
}

bool ConfigReader::GetInt(const char* key, int32_t* value) const {
  const char* text;
  if (!GetString(key, &text)) return false;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  while (IsSpace(*s)) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  // The magnitude stops growing once past every int32; the digits after
  // that still belong to the number but cannot change the clamped result.
  constexpr int64_t kBeyond = int64_t{INT32_MAX} + 2;
  int64_t magnitude = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (magnitude < kBeyond) magnitude = magnitude * 10 + (*s - '0');
  }
  if (negative) {
    *value = magnitude > -int64_t{INT32_MIN} ? INT32_MIN : static_cast<int32_t>(-magnitude);
  } else {
    *value = magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
  }
  return true;
}

bool ConfigReader::GetReal(const char* key, double* value) const {
  const char* text;
  if (!GetString(key, &text)) return false;
  *value = std::strtod(text, nullptr);
  return true;
}

}  // namespace quorl
