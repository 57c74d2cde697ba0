// Canonical bytes, the hash chain and UUIDv7.
#include <gtest/gtest.h>

#include <set>

#include "record/event.h"
#include "record/uuid.h"

namespace {

// The ids and the time are fixed so that the canonical text can be compared letter by letter. The
// hashes are left unset, and the seq of 7 is replaced when the event is chained.
record::Event Sample() {
  record::Event e;
  e.event_id = "0190f5a3-7c00-7abc-8def-0123456789ab";
  e.run_id = "0190f5a3-7b00-7abc-8def-0123456789ab";
  e.station = "bench-4";
  e.seq = 7;
  e.time_ms = 1700000000123;
  e.time_zone = "Europe/Prague";
  e.tool_version = "1.12";
  e.tool_build = "v1.12-3-gabc";
  e.operator_name = "jan\xc3\xad";  // "janí": UTF-8 stays as it is
  e.type = "run_ended";
  e.data = {{"reason", "unplugged"}};
  return e;
}

// The hash is taken over this text, so any change in key order, spacing or escaping would change
// the hashes of events already stored. The member operator_name appears under the key "operator".
TEST(CanonicalBody, KeysSortedNoWhitespaceUtf8AndNoChainFields) {
  EXPECT_EQ(record::CanonicalBody(Sample()),
            "{\"data\":{\"reason\":\"unplugged\"},\"event_id\":\"0190f5a3-7c00-7abc-8def-0123456789ab\","
            "\"operator\":\"jan\xc3\xad\",\"run_id\":\"0190f5a3-7b00-7abc-8def-0123456789ab\",\"seq\":7,"
            "\"station\":\"bench-4\",\"time_ms\":1700000000123,\"time_zone\":\"Europe/Prague\","
            "\"tool_build\":\"v1.12-3-gabc\",\"tool_version\":\"1.12\",\"type\":\"run_ended\"}");
}

// Comparing the two bodies covers every field that is hashed. JSON that lacks fields is refused
// just as text that is no JSON.
TEST(CanonicalBody, ReadsBackToTheSameEvent) {
  record::Event back;
  ASSERT_TRUE(record::EventFromBody(record::CanonicalBody(Sample()), back));
  EXPECT_EQ(record::CanonicalBody(back), record::CanonicalBody(Sample()));
  EXPECT_FALSE(record::EventFromBody("{\"seq\":1}", back));
  EXPECT_FALSE(record::EventFromBody("not json", back));
}

TEST(ChainHash, IsSha256OfThePreviousHashBytesThenTheBody) {
  // SHA-256 of 32 zero bytes followed by "abc", worked out with Python's hashlib.
  EXPECT_EQ(record::ChainHash(record::kNoPreviousHash, "abc"),
            "365aa7d8f7f9402c4b9434502b4cc89ddb09fe50d7cd95b493b834c62d5a5370");
  EXPECT_EQ(record::ChainHash("xyz", "abc"), "") << "a previous hash that is not 64 hex digits";
  EXPECT_EQ(record::ChainHash(std::string(64, 'A'), "abc"), "") << "upper case is not the canonical form";
}

// Chain takes the previous seq and hash, writes seq, prev_hash and hash into the event and returns
// the body it hashed. A seq of 0 with an empty hash starts a chain.
TEST(Chain, GivesSeqAndLinksToThePreviousHash) {
  record::Event first = Sample(), second = Sample();
  const std::string body1 = record::Chain(first, 0, "");
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.prev_hash, record::kNoPreviousHash);
  EXPECT_EQ(first.hash, record::ChainHash(record::kNoPreviousHash, body1));
  const std::string body2 = record::Chain(second, first.seq, first.hash);
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(second.prev_hash, first.hash);
  EXPECT_NE(second.hash, first.hash);
  EXPECT_NE(body2.find("\"seq\":2"), std::string::npos) << "seq is in the hashed body";
}

// The milliseconds fill the first 12 digits. With all random bits set, the version digit still
// reads 7 and the variant digit b (binary 1011), since its top two bits are fixed at 10; with none
// set it is 8.
TEST(UuidV7, LayoutVersionVariantAndOrder) {
  const std::array<std::uint8_t, 10> ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(record::UuidV7(0x0123456789AB, ones), "01234567-89ab-7fff-bfff-ffffffffffff");
  EXPECT_EQ(record::UuidV7(0, {}), "00000000-0000-7000-8000-000000000000");
  std::set<std::string> seen;
  std::string previous;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = record::NewUuidV7(1700000000000 + i);
    EXPECT_TRUE(record::IsUuidV7(id)) << id;
    EXPECT_GT(id, previous) << "later milliseconds sort later";
    previous = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // In turn: version 6, a variant digit of c (binary 1100), upper-case letters, and a missing
  // hyphen.
  for (const char* bad : {"01234567-89ab-6fff-bfff-ffffffffffff", "01234567-89ab-7fff-cfff-ffffffffffff",
                          "01234567-89AB-7fff-bfff-ffffffffffff", "0123456789ab-7fff-bfff-ffffffffffff"}) {
    EXPECT_FALSE(record::IsUuidV7(bad)) << bad;
  }
}

}  // namespace
