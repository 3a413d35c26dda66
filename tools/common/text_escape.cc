/*
 * Turns raw bytes into printable ASCII one byte at a time, appending to the caller's string
 * without clearing it first.
 */
#include "tools/common/text_escape.h"

namespace quorl::cli {

void AppendEscaped(const uint8_t* data, size_t size, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = data[i];
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '\t': out->append("\\t"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out->push_back(static_cast<char>(c));
        } else {
          out->append("\\x");
          // High half first: byte 0x1b gives digits 1 and 11, written as \x1b.
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        }
    }
  }
}

}  // namespace quorl::cli
