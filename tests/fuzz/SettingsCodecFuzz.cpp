// libFuzzer target of the settings codec: any stored text (written by another program or
// by hand with the sqlite3 tool) decodes without a crash, and every value it decodes to
// is encoded and decoded back unchanged.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "store/SettingsCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = sdr::store::codec;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto value = codec::DecodeInteger(text)) {
    if (codec::DecodeInteger(codec::EncodeInteger(*value)) != value) __builtin_trap();
  }
  if (const auto value = codec::DecodeFloat(text)) {
    const auto again = codec::DecodeFloat(codec::EncodeFloat(*value));
    if (!again || (std::isnan(*value) ? !std::isnan(*again) : *again != *value)) __builtin_trap();
  }
  if (const auto value = codec::DecodeBool(text)) {
    if (codec::DecodeBool(codec::EncodeBool(*value)) != value) __builtin_trap();
  }
  (void)codec::CharacterCount(text);
  return 0;
}
