/*
 * Admit records each line of the current run in thisRun_ and passes it unless an outage is on and
 * written_ already holds it. RunEnded folds a failed run's lines into written_ and counts the
 * attempt, or on success clears the outage state and returns its closing line. Every member takes
 * lock_.
 */
#include "service/OutageLines.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace sdr::service {

bool OutageLines::Admit(std::string_view line) {
  std::lock_guard guard(lock_);
  // Every line is recorded, even outside an outage, since the first failed run must remember what
  // it wrote.
  thisRun_.emplace(line);
  return !inOutage_ || written_.find(line) == written_.end();
}

std::optional<std::string> OutageLines::RunEnded(bool synchronized, TDateTime nowLocal) {
  std::lock_guard guard(lock_);
  std::optional<std::string> closing;
  if (synchronized) {
    if (inOutage_) {
      closing = "Sync servers reachable again: no server reachable since " + LocalTimeText(since_) +
                ", " + std::to_string(attempts_) + (attempts_ == 1 ? " attempt" : " attempts");
    }
    inOutage_ = false;
    attempts_ = 0;
    written_.clear();
  } else {
    if (!inOutage_) {
      inOutage_ = true;
      since_ = nowLocal;
    }
    ++attempts_;
    // merge moves only lines written_ lacks; duplicates stay in thisRun_ and the clear below drops
    // them.
    written_.merge(thisRun_);
  }
  thisRun_.clear();
  return closing;
}

bool OutageLines::InOutage() const {
  std::lock_guard guard(lock_);
  return inOutage_;
}

std::string LocalTimeText(TDateTime local) {
  const DateTimeFields f = DecodeDateTime(local);
  // The zone in effect at that local time: mktime works it out from the fields.
  std::tm fields{};
  fields.tm_year = f.year - 1900;
  fields.tm_mon = f.month - 1;
  fields.tm_mday = f.day;
  fields.tm_hour = f.hour;
  fields.tm_min = f.minute;
  fields.tm_sec = f.second;
  // -1 lets mktime decide daylight saving from the date; if mktime fails, zone stays empty and no
  // zone is printed.
  fields.tm_isdst = -1;
  char zone[16] = "";
  if (mktime(&fields) != static_cast<std::time_t>(-1)) {
    std::strftime(zone, sizeof zone, " %Z", &fields);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d%s", f.year, f.month, f.day,
                f.hour, f.minute, f.second, zone);
  return text;
}

}  // namespace sdr::service
