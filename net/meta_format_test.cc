/*
 * Checks the meta encoders against the exact bytes they must write and against a strict JSON
 * parser that reads the records back. Fixed records are compared as text, so a change of field
 * order, spacing or number form fails here; producer strings and split catalogs are parsed
 * instead, since what a reader recovers is what counts. The splitting test follows a sender's
 * order of calls: CountCatalogParts first, because each record carries the total, then
 * CatalogPartEnd and EncodeCatalog in turn, each part starting where the last ended. The tests
 * share no state.
 */
#include "net/meta_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorl::meta {
namespace {

using Json = nlohmann::json;

std::string Text(const uint8_t* p, size_t n) { return std::string(p, p + n); }

// The JSON object after the magic, parsed strictly (invalid UTF-8 refused).
Json Parse(const uint8_t* p, size_t n) {
  EXPECT_GE(n, kMagicSize);
  EXPECT_TRUE(IsRecord(p, n));
  // The parser throws on malformed text, which fails the calling test.
  return Json::parse(p + kMagicSize, p + n);
}

TEST(MetaFormatTest, RecordsAreExactlyTheDocumentedText) {
  uint8_t buf[512];
  // 123456789012 needs more than 32 bits: cut to its low 32 it would print as 3197704724.
  size_t n = EncodeClock(123456789012, 1798000000123456000, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n), R"(QRM1{"kind":"clock","mono_us":123456789012,"utc_ns":1798000000123456000})");

  n = EncodeHello(Hello{"quorl 0.1.0", 0x9f3c01d2aa4e7b10, 3}, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n),
            R"(QRM1{"kind":"hello","version":1,"daemon":"quorl 0.1.0","boot":"9f3c01d2aa4e7b10","conn":3})");

  // A small boot value keeps its leading zeros, so the string always has 16 digits.
  n = EncodeHello(Hello{"q", 1, 1}, buf, sizeof buf);
  EXPECT_EQ(Parse(buf, n)["boot"], "0000000000000001");

  // Stream id 261 is 0x105, so its wire byte is 5. Its zero counts must still be written.
  const StreamCounts counts[] = {{77, 77, 1000, 990, 10}, {5, 261, 0, 0, 0}};
  n = EncodeLoss(counts, 2, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n),
            R"(QRM1{"kind":"loss","streams":[{"wire":77,"id":77,"written":1000,"sent":990,"lost":10},)"
            R"({"wire":5,"id":261,"written":0,"sent":0,"lost":0}]})");
  // No streams is a valid record with an empty array; a return of 0 would mean that it did not
  // fit.
  n = EncodeLoss(nullptr, 0, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n), R"(QRM1{"kind":"loss","streams":[]})");

  n = EncodeGone(StreamCounts{77, 77, 1000, 995, 5}, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n),
            R"(QRM1{"kind":"gone","wire":77,"id":77,"written":1000,"sent":995,"lost":5})");

  // A hub's records: the daemon's fields as they are, its own after them.
  Hello viaHub{"quorl 0.1.0", 0x9f3c01d2aa4e7b10, 3};
  viaHub.hub = "quorl-hub 0.1.0";
  n = EncodeHello(viaHub, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n),
            R"(QRM1{"kind":"hello","version":1,"daemon":"quorl 0.1.0","boot":"9f3c01d2aa4e7b10",)"
            R"("conn":3,"hub":"quorl-hub 0.1.0"})");
  // The counts balance as the format promises: 900 + 10 + 90 = 1000. `decimated` stays 0 here, so
  // its field must be absent.
  StreamCounts dropped{77, 77, 1000, 900, 10};
  dropped.hub = true;
  dropped.dropped = 90;
  n = EncodeGone(dropped, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n),
            R"(QRM1{"kind":"gone","wire":77,"id":77,"written":1000,"sent":900,"lost":10,"dropped":90})");
  // A rate cap's skipped packets, told only when there are some.
  StreamCounts capped = dropped;
  // Balanced again: 400 + 10 + 90 + 500 = 1000.
  capped.sent = 400;
  capped.decimated = 500;
  n = EncodeLoss(&capped, 1, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n), R"(QRM1{"kind":"loss","streams":[{"wire":77,"id":77,"written":1000,)"
                          R"("sent":400,"lost":10,"dropped":90,"decimated":500}]})");

  // The second entry has a negative id: the low byte of -247 is 9 (-247 + 256). Its five empty
  // strings must leave no field behind.
  const CatalogEntry entries[] = {
      {77, 77, 3, 1234, "imu_node", "imu/accel", "struct", "u32 seq; f32 ax", "; m/s^2"},
      {9, -247, 4, 1, "", "", "", "", ""},
  };
  n = EncodeCatalog(4, 0, 1, entries, 2, buf, sizeof buf);
  EXPECT_EQ(Text(buf, n),
            R"(QRM1{"kind":"catalog","seq":4,"part":0,"parts":1,"streams":[{"wire":77,"id":77,)"
            R"("type":3,"pid":1234,"program":"imu_node","name":"imu/accel","encoding":"struct",)"
            R"("layout":"u32 seq; f32 ax","units":"; m/s^2"},{"wire":9,"id":-247,"type":4,"pid":1}]})");
}

// Every encoder returns 0 unless the whole record fits, and never writes
// beyond the capacity it was given.
TEST(MetaFormatTest, ReturnsZeroWhenTheRecordDoesNotFit) {
  const CatalogEntry entry{1, 1, 3, 7, "prog", "name", "raw", "", ""};
  const StreamCounts counts{1, 1, 5, 4, 1};
  // Wrapping gives the encoders one signature, so the loop below puts each through the same
  // capacities.
  std::vector<std::function<size_t(uint8_t*, size_t)>> encoders = {
      [](uint8_t* b, size_t c) { return EncodeClock(1, 2, b, c); },
      [](uint8_t* b, size_t c) { return EncodeHello(Hello{"quorl", 5, 6}, b, c); },
      [&](uint8_t* b, size_t c) { return EncodeLoss(&counts, 1, b, c); },
      [&](uint8_t* b, size_t c) { return EncodeGone(counts, b, c); },
      [&](uint8_t* b, size_t c) { return EncodeCatalog(1, 0, 1, &entry, 1, b, c); },
  };
  for (auto& encode : encoders) {
    uint8_t full[512];
    const size_t size = encode(full, sizeof full);
    // Also keeps `size - 1` below from wrapping round.
    ASSERT_GT(size, kMagicSize);
    for (size_t capacity : {size_t{0}, size_t{3}, size - 1}) {
      // Eight guard bytes follow the capacity. Only they are checked, so a failed call may leave
      // part of a record inside the capacity.
      std::vector<uint8_t> buf(capacity + 8, 0xAA);
      EXPECT_EQ(encode(buf.data(), capacity), 0u) << Text(full, size) << " in " << capacity;
      for (size_t i = capacity; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAA);
    }
    // An exact fit must succeed, which rules out asking for a spare byte, such as one for a
    // trailing NUL.
    std::vector<uint8_t> exact(size);
    EXPECT_EQ(encode(exact.data(), size), size);
    EXPECT_EQ(Text(exact.data(), size), Text(full, size));
  }
}

// Strings from producers: what a strict JSON parser reads back is the text
// itself, except that every invalid UTF-8 sequence became one U+FFFD.
TEST(MetaFormatTest, EscapesStringsAndReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string read;     // what the parser returns
    std::string encoded;  // the JSON string, when the exact text matters
  };
  const std::string R = "\xEF\xBF\xBD";
  // The case with an embedded NUL passes its length of 5, as a plain literal would end at the NUL.
  // Replacements follow the longest invalid prefix: E2 82 could still begin a sequence, so the two
  // bytes give one U+FFFD, while E0 cannot be followed by 80, so E0 80 80 gives three.
  const Case cases[] = {
      {"plain", "plain", "\"plain\""},
      {"a\"b\\c", "a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f\0z", 5), std::string("\x01\x1f\x7f\0z", 5),
       R"("\u0001\u001f\u007f\u0000z")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"\xFF", R, ""},                       // never a UTF-8 byte
      {"a\x80z", "a" + R + "z", ""},         // lone continuation byte
      {"\xC0\xAF", R + R, ""},               // overlong lead, each byte
      {"\xE0\x80\x80", R + R + R, ""},       // overlong 3-byte form
      {"\xED\xA0\x80", R + R + R, ""},       // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, ""},  // above U+10FFFF
      {"\xE2\x82z", R + "z", ""},            // truncated: one replacement
      {"\xF0\x9F\x98", R, ""},               // truncated at the end
      {"\xC3", R, ""},
  };
  for (const Case& c : cases) {
    // The counting pass with a null buffer must agree with the writing pass, which gets exactly
    // that many bytes.
    const size_t size = EncodeJsonString(c.in, nullptr, 0);
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(EncodeJsonString(c.in, buf.data(), size), size);
    const std::string encoded(buf.begin(), buf.end());
    if (!c.encoded.empty()) {
      EXPECT_EQ(encoded, c.encoded);
    }
    Json parsed;
    ASSERT_NO_THROW(parsed = Json::parse(encoded)) << encoded;
    EXPECT_EQ(parsed.get<std::string>(), c.read) << encoded;
  }
  // In a record: a hostile program name leaves the record valid JSON.
  const CatalogEntry entry{1, 1, 3, 7, "x\"}],\xFF\n", "n", "", "", ""};
  uint8_t buf[256];
  const size_t n = EncodeCatalog(1, 0, 1, &entry, 1, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  const Json record = Parse(buf, n);
  EXPECT_EQ(record["streams"][0]["program"], "x\"}]," + R + "\n");
  // The next field reads back intact only if the quote and brackets in `program` did not end its
  // string early.
  EXPECT_EQ(record["streams"][0]["name"], "n");
}

// Splitting: every part within the limit, all entries once, in order.
TEST(MetaFormatTest, SplitsALargeCatalogIntoPartsWithinTheLimit) {
  // The entries hold views into these strings, so all layouts are added before the first entry is
  // made; a growing vector would move them. Lengths run from 0 to 896 bytes.
  std::vector<std::string> layouts;
  for (int i = 0; i < 200; ++i) layouts.push_back(std::string(static_cast<size_t>(i * 7 % 900), 'L'));
  std::vector<CatalogEntry> entries;
  for (int i = 0; i < 200; ++i) {
    entries.push_back({static_cast<uint8_t>(i), i, 3, 100 + i, "program", "s",
                       "struct", layouts[static_cast<size_t>(i)], ""});
  }
  for (size_t limit : {size_t{2000}, size_t{20000}, kMaxCatalogPart}) {
    const uint32_t parts = CountCatalogParts(entries.data(), entries.size(), limit);
    // Even the longest entry fits the smallest limit alone, so a buffer of `limit` bytes must hold
    // every part, and a nonzero length proves that the part keeps to the limit.
    std::vector<uint8_t> buf(limit);
    std::vector<int64_t> ids;
    size_t begin = 0;
    for (uint32_t part = 0; part < parts; ++part) {
      const size_t end = CatalogPartEnd(entries.data(), entries.size(), begin, limit);
      ASSERT_GT(end, begin);
      // The largest seq has the most digits, the case the split has to allow for.
      const size_t n = EncodeCatalog(UINT64_MAX, part, parts, entries.data() + begin, end - begin,
                                     buf.data(), buf.size());
      ASSERT_GT(n, 0u) << "part " << part << " of " << parts << " exceeds " << limit;
      const Json record = Parse(buf.data(), n);
      EXPECT_EQ(record["part"], part);
      EXPECT_EQ(record["parts"], parts);
      for (const Json& s : record["streams"]) ids.push_back(s["id"].get<int64_t>());
      // Nothing more would have fitted, even with the widest numbers.
      if (end < entries.size()) {
        // Twice the limit leaves room for the extra entry; a 0 for lack of space would fail the
        // comparison.
        std::vector<uint8_t> big(limit * 2);
        EXPECT_GT(EncodeCatalog(UINT64_MAX, UINT32_MAX, UINT32_MAX, entries.data() + begin,
                                end - begin + 1, big.data(), big.size()),
                  limit);
      }
      begin = end;
    }
    // The announced number of parts must use up the entries exactly.
    EXPECT_EQ(begin, entries.size());
    ASSERT_EQ(ids.size(), entries.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(i));
    // The layouts alone come to 75400 bytes, at least 38 parts of 2000, so this confirms with a
    // wide margin that splitting really took place.
    if (limit == 2000) {
      EXPECT_GT(parts, 10u);
    }
  }
  // An empty catalog still needs its one record, or a reader would keep the streams of the
  // previous seq.
  EXPECT_EQ(CountCatalogParts(nullptr, 0), 1u);
  // An entry larger than the limit forms a part of its own.
  const std::string huge(5000, 'h');
  const CatalogEntry big[] = {{1, 1, 3, 1, "", "a", "", "", ""}, {2, 2, 3, 1, huge, "", "", "", ""},
                              {3, 3, 3, 1, "", "c", "", "", ""}};
  // The first part stops before the 5000-byte entry, which then goes alone although it exceeds
  // 1000. A buffer of `limit` bytes would be too small for that part.
  EXPECT_EQ(CatalogPartEnd(big, 3, 0, 1000), 1u);
  EXPECT_EQ(CatalogPartEnd(big, 3, 1, 1000), 2u);
  EXPECT_EQ(CountCatalogParts(big, 3, 1000), 3u);
}

}  // namespace
}  // namespace quorl::meta
