/*
 * Checks the byte layouts of the IPC messages by encoding known values, comparing bytes at fixed
 * offsets and decoding them back: the status block, the password request, the four-byte sync reply
 * and the parameter hand-over message. It also checks that input that is malformed, the wrong size
 * or too long is refused, and covers the UTF-8/UTF-16 conversion they share.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/Requests.h"
#include "ipc/StatusBlock.h"
#include "common/Unicode.h"

namespace sdr::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The three server units are stored low byte first, so bytes 6 and 7 hold the zero unit and bytes
// 8 to 511 are padding. The four doubles then take 8 bytes each from offset 512, which gives the
// size 512 + 32 = 544.
TEST(StatusBlockLayout, FieldsSitAtTheirOffsetsLittleEndian) {
  StatusBlock block;
  block.server = u"ab\u00e9";
  block.offset = 1.0;            // 3FF0000000000000
  block.delay = -2.0;            // C000000000000000
  block.lastSynchronized = 0.5;  // 3FE0000000000000
  block.nextSynchronization = 0;
  const StatusBlockBytes bytes = EncodeStatusBlock(block);
  EXPECT_EQ(bytes.size(), 544u);
  const std::uint8_t server[] = {'a', 0, 'b', 0, 0xE9, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), server, sizeof server), 0);
  // ASSERT rather than EXPECT, so the first non-zero padding byte ends the test instead of
  // reporting up to 504 failures.
  for (std::size_t i = 8; i < 512; ++i) ASSERT_EQ(bytes[i], 0) << i;
  const std::uint8_t doubles[] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0,
                                  0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data() + 512, doubles, sizeof doubles), 0);
  EXPECT_EQ(DecodeStatusBlock(bytes), block);
}

// The field holds 256 units (512 bytes). A 255-unit text still leaves room for a zero at unit 255,
// a 256-unit text fills the field with no zero and is read back whole, and a 300-unit text is cut
// to 256.
TEST(StatusBlockLayout, ServerFieldLimits) {
  struct Case {
    const char* name;
    std::size_t units;      // written
    std::size_t readUnits;  // read back
    bool zeroAfter;         // a zero code unit follows inside the field
  };
  for (const Case c : {Case{"255 units then a zero", 255, 255, true},
                       Case{"the whole field, no zero", 256, 256, false},
                       Case{"longer than the field is cut", 300, 256, false}}) {
    SCOPED_TRACE(c.name);
    StatusBlock block;
    block.server.assign(c.units, u'x');
    const StatusBlockBytes bytes = EncodeStatusBlock(block);
    if (c.zeroAfter) {
      // 2 * units is the byte offset of the unit after the text: for 255 units that is bytes 510
      // and 511, the last unit of the field.
      EXPECT_EQ(bytes[2 * c.units], 0);
      EXPECT_EQ(bytes[2 * c.units + 1], 0);
    }
    EXPECT_EQ(DecodeStatusBlock(bytes).server.size(), c.readUnits);
  }
}

// After 255 x's, the pair starts at the field's last unit, so only its first half would fit. The
// expected read-back is the 255 x's alone, both in UTF-16 and in UTF-8.
TEST(StatusBlockLayout, ServerTextIsNeverCutInsideASurrogatePair) {
  StatusBlock block;
  block.server.assign(255, u'x');
  block.server += u"\U0001F600";  // units 256 and 257
  const StatusBlock read = DecodeStatusBlock(EncodeStatusBlock(block));
  EXPECT_EQ(read.server, std::u16string(255, u'x'));
  EXPECT_EQ(read.ServerUtf8(), std::string(255, 'x'));
}

// A refused call returns false and leaves the earlier text in place. 256 ASCII bytes make exactly
// 256 units and still fit, while 257 do not.
TEST(StatusBlockLayout, SetServerRefusesWhatDoesNotFit) {
  StatusBlock block;
  EXPECT_TRUE(block.SetServerUtf8("ntp.zürich.example"));
  EXPECT_EQ(block.ServerUtf8(), "ntp.zürich.example");
  EXPECT_FALSE(block.SetServerUtf8(std::string(257, 'a')));
  EXPECT_FALSE(block.SetServerUtf8("bad \xC3"));
  EXPECT_EQ(block.ServerUtf8(), "ntp.zürich.example");  // unchanged
  EXPECT_TRUE(block.SetServerUtf8(std::string(256, 'a')));
}

// The encoder accepts at most 255 units, here 255 'p's, and refuses 256. Every accepted password
// gives a request of exactly 512 bytes that decodes and converts back to the same UTF-8.
TEST(PasswordRequestLayout, EncodesAndDecodes) {
  struct Case {
    const char* password;
    bool accepted;
  };
  const std::string longest(255, 'p');
  const std::string tooLong(256, 'p');
  for (const Case c :
       {Case{"", true}, Case{"geheim", true}, Case{"пароль密码", true}, Case{longest.c_str(), true},
        Case{tooLong.c_str(), false}, Case{"\xFF", false}}) {
    SCOPED_TRACE(c.password);
    const auto request = EncodePasswordRequest(c.password);
    ASSERT_EQ(request.has_value(), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(request->size(), 512u);
    const auto password = DecodePasswordRequest(*request);
    ASSERT_TRUE(password);
    EXPECT_EQ(Utf16ToUtf8(*password), std::string(c.password));
  }
  // Units are little-endian, so "ab" starts 'a', 0, 'b', and an empty password leaves the whole
  // request zero.
  const auto empty = EncodePasswordRequest("");
  EXPECT_EQ(*empty, PasswordRequest{});  // 512 zero bytes
  const auto abc = EncodePasswordRequest("ab");
  EXPECT_EQ((*abc)[0], 'a');
  EXPECT_EQ((*abc)[1], 0);
  EXPECT_EQ((*abc)[2], 'b');
}

// Any size other than 512 fails to decode, even one byte off either way.
TEST(PasswordRequestLayout, OnlyExactly512BytesAreARequest) {
  for (const std::size_t size : {0u, 4u, 511u, 513u, 1024u}) {
    EXPECT_FALSE(DecodePasswordRequest(Bytes(size))) << size;
  }
  // A request without any zero unit is read as 256 units.
  Bytes full(512, 'z');
  EXPECT_EQ(DecodePasswordRequest(full)->size(), 256u);
  // The text ends at the first zero unit; what follows is ignored.
  Bytes cut(512, 0);
  cut[0] = 'a';
  cut[4] = 'b';
  EXPECT_EQ(*DecodePasswordRequest(cut), u"a");
}

// Low byte first: 0x01020304 becomes 4, 3, 2, 1, and -1 in two's complement is four 255 bytes.
// Decoding needs exactly four bytes and refuses three or five.
TEST(SyncReplyLayout, SignedLittleEndianOfFourBytes) {
  struct Case {
    std::int32_t code;
    std::array<std::uint8_t, 4> bytes;
  };
  for (const Case c : {Case{0, {0, 0, 0, 0}}, Case{7, {7, 0, 0, 0}}, Case{-1, {255, 255, 255, 255}},
                       Case{0x01020304, {4, 3, 2, 1}}}) {
    EXPECT_EQ(EncodeSyncReply(c.code), c.bytes);
    EXPECT_EQ(DecodeSyncReply(c.bytes), c.code);
  }
  EXPECT_FALSE(DecodeSyncReply(Bytes{1, 0, 0}));
  EXPECT_FALSE(DecodeSyncReply(Bytes{1, 0, 0, 0, 0}));
}

// "service" is 7 units plus CR and LF plus the final zero unit: 10 units, 20 bytes. An empty list
// is the zero unit alone, and an empty parameter ahead of another still round-trips as its own
// entry.
TEST(HandOverLayout, ParametersEachWithCrLfThenAZeroUnit) {
  EXPECT_EQ(*EncodeHandOver({}), (Bytes{0, 0}));
  EXPECT_EQ(*EncodeHandOver({"service"}), (Bytes{'s', 0, 'e', 0, 'r',  0, 'v',  0, 'i', 0,
                                                 'c', 0, 'e', 0, '\r', 0, '\n', 0, 0,   0}));
  const std::vector<std::vector<std::string>> cases = {
      {}, {"starthidden"}, {"service", "two words", "ünïcödé"}, {"", "after empty"}};
  for (const auto& params : cases) {
    const auto message = EncodeHandOver(params);
    ASSERT_TRUE(message);
    EXPECT_EQ(DecodeHandOver(*message), params);
  }
  EXPECT_FALSE(EncodeHandOver({"\xC0\x80"}));
}

TEST(HandOverLayout, MalformedMessagesAreRefused) {
  EXPECT_FALSE(DecodeHandOver(Bytes{}));
  EXPECT_FALSE(DecodeHandOver(Bytes{0}));                 // half a unit
  EXPECT_FALSE(DecodeHandOver(Bytes{'a', 0}));            // no final zero unit
  EXPECT_FALSE(DecodeHandOver(Bytes{0x00, 0xD8, 0, 0}));  // unpaired surrogate
}

// Each of these round-trips through UTF-16 unchanged, including the emoji that needs a surrogate
// pair. Every byte sequence in the second list is refused.
TEST(Utf16, RoundTripsAndRefusesInvalidInput) {
  for (const char* text : {"", "plain", "Grüße", "時刻", "\U0001F600 emoji"}) {
    const auto units = Utf8ToUtf16(text);
    ASSERT_TRUE(units) << text;
    EXPECT_EQ(Utf16ToUtf8(*units), std::string(text));
  }
  for (const char* bad :
       {"\x80", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(Utf8ToUtf16(bad)) << bad;
  }
  EXPECT_FALSE(Utf16ToUtf8(u"\xDC00"));
}

}  // namespace
}  // namespace sdr::ipc
