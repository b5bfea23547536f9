#pragma once
// Texts of the history chart, the Control-Center's sparkline, the history grid's
// correction words and the elevation's missing system bus, in the nine languages.
// Addressed by name like the extra texts, in a table of their own.

#include <string_view>

namespace sdr::lang {

enum class WindowText {
  // The chart's series (short: the legend has one line): offsets by how they were
  // applied, and the failed runs.
  ChartOffsetSlewed,
  ChartOffsetStepped,
  ChartOffsetUnrecorded,
  ChartFailedRun,
  // A pointer over a point that stands for several records: their count follows, then
  // which of them is shown.
  ChartRecordsHere,
  ChartLargestShown,
  // The Control-Center's sparkline: its tip, and the tip when it has nothing to draw.
  SparklineTip,
  SparklineEmpty,
  // How an offset was applied, as the history grid shows the stored word.
  CorrectionStepped,
  CorrectionSlewed,
  // pkexec is installed, but polkit or the system bus cannot be reached; pkexec's own
  // words follow, quoted.
  ElevationNoBus,
};
inline constexpr int kWindowTextCount = 11;

// The text in language `number` (1 to 9); std::out_of_range for any other number.
std::string_view WindowTextOf(int number, WindowText text);

// The text in the current language (English before the first SelectLanguage).
std::string_view LangWindowText(WindowText text);

}  // namespace sdr::lang
