/*
 * Turns a RebuildResult into the one-line repair report. Each of the three administrator parts
 * goes to the recovered list with its row count and origin, or to the lost list when its origin is
 * Lost. The log count is always listed as recovered, while skipped pages and refused rows add to
 * the lost list.
 */
#include "store/RepairReport.h"

#include <vector>

namespace sdr::store::repair {
namespace {

// For example, Part("settings", {KeptCopy, 12}) gives "settings (12, from the administrator's copy
// kept beside it)".
std::string Part(const char* name, const PartRecovered& part) {
  return std::string(name) + " (" + std::to_string(part.rows) +
         (part.origin == Origin::KeptCopy ? ", from the administrator's copy kept beside it)"
                                          : ", from the damaged file)");
}

}  // namespace

std::string Summary(const RebuildResult& result) {
  std::vector<std::string> recovered;
  std::vector<std::string> lost;
  const std::pair<const char*, const PartRecovered*> parts[] = {
      {"settings", &result.settings},
      {"NTP server list", &result.ntpServers},
      {"private server list", &result.privateServers}};
  for (const auto& [name, part] : parts) {
    if (part->origin == Origin::Lost) {
      lost.emplace_back(name);
    } else {
      recovered.push_back(Part(name, *part));
    }
  }
  recovered.push_back(std::to_string(result.logRecords) + " log records");
  if (result.gapsSkipped) lost.emplace_back("what the unreadable pages held");
  if (result.rowsLost > 0) lost.push_back(std::to_string(result.rowsLost) + " unusable records");
  // An empty list reads "nothing", so a rebuild that lost nothing ends with "Lost: nothing.".
  const auto join = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text.empty() ? std::string("nothing") : text;
  };
  return "Database repair: " + result.file.string() +
         " was damaged and has been rebuilt; the damaged file is kept as " +
         result.damagedCopy.string() + ". Recovered: " + join(recovered) + ". Lost: " + join(lost) +
         ".";
}

}  // namespace sdr::store::repair
