// libFuzzer target: ConfigReader on arbitrary file bytes.
//
// The input is the whole file. Besides never crashing, the reader must hold
// exactly what a plain reading of the syntax gives: this target reads the
// same bytes a second time with a model that sees the whole file at once
// (no 1024-byte buffer, no reads of 132 bytes, no rescans), and the two must
// agree on every key, every value and every number lookup. A difference
// means the buffering changed what a file says.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "config/config_reader.h"

namespace {

bool IsFrontSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsSpace(unsigned char c) { return IsFrontSpace(c) || c == '\v' || c == '\f'; }

// The model. `at` is the unconsumed input; a token is found only when its
// raw bytes, delimiter included, are at most kMaxPending long.
bool ModelToken(std::string_view& at, std::string_view delimiters, std::string* token) {
  token->clear();
  bool inComment = false;
  for (size_t i = 0; i < at.size(); ++i) {
    if (i + 1 > static_cast<size_t>(quorl::ConfigReader::kMaxPending)) return false;
    const char c = at[i];
    if (inComment) {
      if (c != '\n') continue;
      inComment = false;
    } else if (c == '/' && i + 1 < at.size() && at[i + 1] == '/') {
      inComment = true;
      ++i;
      continue;
    }
    token->push_back(c);
    if (delimiters.find(c) != std::string_view::npos) {
      at.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

std::string ModelText(std::string raw) {
  raw.pop_back();
  raw.resize(std::strlen(raw.c_str()));  // up to the first NUL
  size_t a = 0;
  while (a < raw.size() && IsFrontSpace(static_cast<unsigned char>(raw[a]))) ++a;
  size_t b = raw.size();
  while (b > a && IsSpace(static_cast<unsigned char>(raw[b - 1]))) --b;
  return raw.substr(a, b - a);
}

std::map<std::string, std::string> Model(std::string_view file) {
  std::map<std::string, std::string> entries;
  std::string key, value;
  while (ModelToken(file, "=;", &key) && key.back() == '=' && ModelToken(file, ";", &value)) {
    std::string v = ModelText(value);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    entries.emplace(ModelText(key), v);
  }
  return entries;
}

int32_t ModelInt(const std::string& text) {
  // strtol takes the same white space, sign and digits; a long is 64 bits
  // here, so clamping its result gives the 32-bit limits.
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// One file, rewritten for every input and read by its machine path.
struct InputFile {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("config_reader_fuzz." + std::to_string(std::random_device()())))
                         .string();
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  void Write(const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.good()) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputFile file;
  file.Write(data, size);

  quorl::ConfigReader reader;
  reader.SetQuiet(true);
  reader.Load(file.path.c_str());
  const std::map<std::string, std::string> model =
      Model(std::string_view(reinterpret_cast<const char*>(data), size));

  if (reader.EntryCount() != model.size()) std::abort();
  for (const auto& [key, value] : model) {
    const char* text = nullptr;
    if (!reader.GetString(key.c_str(), &text) || text == nullptr || value != text) std::abort();
    int32_t n = 0;
    if (!reader.GetInt(key.c_str(), &n) || n != ModelInt(value)) std::abort();
    double real;
    if (!reader.GetReal(key.c_str(), &real)) std::abort();
  }
  // A key the file does not hold leaves the caller's value alone.
  int32_t untouched = 12345;
  if (model.count("SenderID") == 0 &&
      (reader.GetInt("SenderID", &untouched) || untouched != 12345)) {
    std::abort();
  }
  return 0;
}
