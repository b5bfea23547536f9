/*
 * Checks one server entry against the list limits and turns a refusal into English text.
 * CheckServerEntry tests in a fixed order and returns only the first failure. RefusalText maps
 * that reason to the message the service prints.
 */
#include "store/ServerEntry.h"

#include "store/SettingsCodec.h"

namespace sdr::store {

std::optional<ServerRefusal> CheckServerEntry(std::string_view server, std::int64_t port,
                                              std::int64_t stratum, std::string_view country) {
  // An empty server, or one of only spaces, tabs or line breaks, is refused. Blanks around a real
  // name are kept and count toward the length limit.
  if (server.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return ServerRefusal::EmptyServer;
  }
  const std::optional<std::size_t> serverLength = codec::CharacterCount(server);
  const std::optional<std::size_t> countryLength = codec::CharacterCount(country);
  // Both texts are decoded before any range check, so a NUL in the country with port 0 reports
  // InvalidText, not the port.
  if (!serverLength || !countryLength) return ServerRefusal::InvalidText;
  if (*serverLength > kMaxServerLength) return ServerRefusal::ServerTooLong;
  if (port < kMinPort || port > kMaxPort) return ServerRefusal::PortOutOfRange;
  if (stratum < kMinStratum || stratum > kMaxStratum) return ServerRefusal::StratumOutOfRange;
  if (*countryLength > kMaxCountryLength) return ServerRefusal::CountryTooLong;
  return std::nullopt;
}

const char* RefusalText(ServerRefusal refusal) {
  switch (refusal) {
    case ServerRefusal::EmptyServer:
      return "the server is empty";
    case ServerRefusal::ServerTooLong:
      return "the server is longer than 255 characters";
    case ServerRefusal::PortOutOfRange:
      return "the port is not a whole number from 1 to 65535";
    case ServerRefusal::StratumOutOfRange:
      return "the stratum is not a whole number from 1 to 15";
    case ServerRefusal::CountryTooLong:
      return "the country is longer than 255 characters";
    case ServerRefusal::InvalidText:
      break;
  }
  return "the server or the country is not valid UTF-8 text or holds a NUL character";
}

}  // namespace sdr::store
