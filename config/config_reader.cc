#include "config/config_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace quorl {

namespace {

// Leading white space of a key or value: the characters a line of text is
// made of around its words.
bool IsFrontSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// isspace in the "C" locale, spelled out so that a locale set by the program
// cannot change what a settings file means.
bool IsSpace(unsigned char c) { return IsFrontSpace(c) || c == '\v' || c == '\f'; }

void ReportProblem(const char* path) {
  std::fputs("problem reading file ", stdout);
  std::fputs(path != nullptr ? path : "", stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace

void ConfigReader::Load(const char* path) {
  fill_ = 0;
  readFailed_ = false;
  fd_ = OpenReadOnly(path);
  if (fd_ < 0) {
    ReportProblem(path);
    return;
  }
  while (ReadPair()) {
  }
  CloseFile(fd_);
  fd_ = -1;
  if (readFailed_) ReportProblem(path);
}

bool ConfigReader::ReadPair() {
  std::string key;
  Token got = NextToken("=;", &key);
  if (got != Token::kFound) {
    readFailed_ = got == Token::kReadError;
    return false;
  }
  // A statement without "=": the file is taken to end here.
  if (key.back() != '=') return false;
  FinishText(&key);

  std::string value;
  got = NextToken(";", &value);
  if (got != Token::kFound) {
    readFailed_ = got == Token::kReadError;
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
    if (ask <= 0) return Token::kNone;  // the run is too long: end of reading
    long got = ReadSome(fd_, buffer_ + fill_, static_cast<size_t>(ask));
    if (got < 0) return Token::kReadError;
    if (got == 0) return Token::kNone;
    fill_ += static_cast<int32_t>(got > ask ? ask : got);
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
