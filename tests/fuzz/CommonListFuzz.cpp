// libFuzzer target of the common-list reader: any downloaded or hand-edited document
// parses without a crash, and a list it accepts, written out again, reads back the same
// and refuses none of them.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/CommonList.h"

namespace {

std::string Escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // As references: the parser normalizes these when they stand as they are.
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sdr::store;
  const CommonListResult first =
      ParseCommonList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (first.status != CommonListStatus::Ok) return 0;
  std::string again = "<Servers time=\"" + Escape(first.list.time) + "\">";
  for (const CommonListEntry& entry : first.list.servers) {
    again += "<Server><Name>" + Escape(entry.name) + "</Name><Port>" + std::to_string(entry.port) +
             "</Port><Stratum>" + std::to_string(entry.stratum) + "</Stratum><Country>" +
             Escape(entry.country) + "</Country></Server>";
  }
  again += "</Servers>";
  const CommonListResult second = ParseCommonList(again);
  if (second.status != CommonListStatus::Ok || second.list.time != first.list.time ||
      second.list.servers != first.list.servers || second.refused.size() != 0)
    __builtin_trap();
  return 0;
}
