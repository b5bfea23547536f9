#include "config/HistoryChart.h"

#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QElapsedTimer>
#include <QGraphicsLayout>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTimer>
#include <QToolTip>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "config/DatabaseError.h"
#include "gui/LanguageLocale.h"
#include "gui/TimeText.h"
#include "lang/LangExtra.h"
#include "lang/LangUnit.h"
#include "lang/LangWindowText.h"

namespace sdr::config {
namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a date-time number
constexpr double kMsPerDay = 86400000.0;
constexpr int kMinColumns = 256;
constexpr int kMaxColumns = 4096;
// Points drawn with their marks on the slewed line while the line has fewer.
constexpr int kMarkedPointsBelow = 200;
// Reading slices at most this long at a time keeps the window responsive; drawing costs
// more than a slice, so the picture follows the slices this often.
constexpr qint64 kSliceMs = 12;
constexpr qint64 kRedrawMs = 250;
constexpr int kResizePauseMs = 300;

double ToMs(TDateTime utc) {
  return (utc - kUnixEpochDays) * kMsPerDay;
}
TDateTime FromMs(double ms) {
  return ms / kMsPerDay + kUnixEpochDays;
}

QString T(int index) {
  return QString::fromStdString(lang::LangText(index));
}
QString W(lang::WindowText text) {
  return QString::fromUtf8(lang::LangWindowText(text));
}

// Seconds with enough digits for a clock's offsets.
QString Seconds(double value) {
  return gui::CurrentLanguageLocale().toString(value, 'f', 6) + QLatin1Char(' ') + T(49);
}

// The stored word as the grid shows it.
QString CorrectionWord(const std::string& word) {
  if (word == "stepped") return W(lang::WindowText::CorrectionStepped);
  if (word == "slewed") return W(lang::WindowText::CorrectionSlewed);
  return QString::fromStdString(word);
}

}  // namespace

THistoryChart::THistoryChart(std::function<store::TSdrDataBase&()> db, QWidget* parent)
    : QChartView(new QChart, parent),
      db_(db),
      data_(std::move(db)),
      slices_(new QTimer(this)),
      resized_(new QTimer(this)) {
  setObjectName(QStringLiteral("HistoryChart"));
  setRenderHint(QPainter::Antialiasing, false);
  setMinimumHeight(220);
  slices_->setInterval(0);
  connect(slices_, &QTimer::timeout, this, &THistoryChart::NextSlice);
  resized_->setSingleShot(true);
  resized_->setInterval(kResizePauseMs);
  connect(resized_, &QTimer::timeout, this, &THistoryChart::Refresh);

  // Made with the view: a chart given later leaves the view's own default one behind.
  QChart* chart = this->chart();
  chart->setAnimationOptions(QChart::NoAnimation);
  chart->layout()->setContentsMargins(0, 0, 0, 0);
  chart->setMargins(QMargins(4, 4, 4, 4));
  chart->legend()->setAlignment(Qt::AlignBottom);

  time_ = new QDateTimeAxis;
  offsetAxis_ = new QValueAxis;
  delayAxis_ = new QValueAxis;
  chart->addAxis(time_, Qt::AlignBottom);
  chart->addAxis(offsetAxis_, Qt::AlignLeft);
  chart->addAxis(delayAxis_, Qt::AlignRight);

  // Slewed runs are the clock's ordinary course: a line. Steps and records without their
  // correction are marks; failed runs sit on the zero line.
  auto* slewed = new QLineSeries;
  auto* stepped = new QScatterSeries;
  stepped->setMarkerShape(QScatterSeries::MarkerShapeTriangle);
  stepped->setMarkerSize(10);
  stepped->setColor(QColor(0xE0, 0x7B, 0x00));
  auto* unrecorded = new QScatterSeries;
  unrecorded->setMarkerSize(7);
  unrecorded->setColor(QColor(0x80, 0x80, 0x80));
  auto* failed = new QScatterSeries;
  failed->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
  failed->setMarkerSize(9);
  failed->setColor(QColor(0xD0, 0x20, 0x20));
  slewed->setColor(QColor(0x1F, 0x5F, 0xBF));
  series_ = {slewed, stepped, unrecorded, failed};
  delay_ = new QLineSeries;
  // Light, under the offsets: where the delays of a column spread, they make a band.
  QPen delayPen(QColor(0x30, 0xA0, 0x50, 0x70));
  delayPen.setStyle(Qt::DashLine);
  delay_->setPen(delayPen);

  chart->addSeries(delay_);
  delay_->attachAxis(time_);
  delay_->attachAxis(delayAxis_);
  for (int k = 0; k < kRunKinds; ++k) {
    QXYSeries* s = series_[static_cast<std::size_t>(k)];
    chart->addSeries(s);
    s->attachAxis(time_);
    s->attachAxis(offsetAxis_);
    const auto kind = static_cast<RunKind>(k);
    connect(s, &QXYSeries::hovered, this,
            [this, kind](const QPointF& point, bool state) { Hovered(kind, point, state); });
  }
  connect(delay_, &QXYSeries::hovered, this, [this](const QPointF& point, bool state) {
    if (!state) {
      QToolTip::hideText();
      return;
    }
    QToolTip::showText(QCursor::pos(), DelayPointText(FromMs(point.x())), this);
  });
  ApplyTexts();
}

THistoryChart::~THistoryChart() = default;

QXYSeries* THistoryChart::Series(RunKind kind) const {
  return series_[static_cast<std::size_t>(kind)];
}

int THistoryChart::ColumnCount() const {
  return std::clamp(width(), kMinColumns, kMaxColumns);
}

void THistoryChart::resizeEvent(QResizeEvent* event) {
  QChartView::resizeEvent(event);
  // Wider than the columns read: read again once the resizing pauses.
  if (!data_.Columns().empty() && width() > static_cast<int>(data_.Columns().size())) {
    resized_->start();
  }
}

void THistoryChart::SetRange(TDateTime lower, TDateTime upper) {
  lower_ = lower;
  upper_ = upper;
  pending_ = true;
  if (isVisible()) Read();
}

void THistoryChart::Refresh() {
  pending_ = true;
  if (isVisible()) Read();
}

void THistoryChart::showEvent(QShowEvent* event) {
  QChartView::showEvent(event);
  if (pending_) Read();
}

void THistoryChart::Read() {
  pending_ = false;
  slices_->stop();
  try {
    data_.SetRange(lower_, upper_, ColumnCount());
  } catch (const std::exception& e) {
    data_.SetRange(0, 0, 1);
    emit ReadFailed(DatabaseErrorText(e));
  }
  Draw();
  if (!data_.Complete()) slices_->start();
}

void THistoryChart::NextSlice() {
  // Slices for a few milliseconds, then back to the event loop; the picture is drawn again
  // a few times a second and once at the end, not after every slice.
  const QElapsedTimer started = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  bool more = true;
  try {
    while (more && started.elapsed() < kSliceMs) more = data_.ReadSlice();
  } catch (const std::exception& e) {
    slices_->stop();
    emit ReadFailed(DatabaseErrorText(e));
    return;
  }
  if (!more) slices_->stop();
  if (!more || !sinceDrawn_.isValid() || sinceDrawn_.elapsed() >= kRedrawMs) Draw();
}

void THistoryChart::Draw() {
  sinceDrawn_.start();
  const std::vector<ChartColumn>& columns = data_.Columns();
  const double width =
      columns.empty() ? 0 : (upper_ - lower_) / static_cast<double>(columns.size());
  std::array<QList<QPointF>, kRunKinds> points;
  QList<QPointF> delays;
  double low = 0;
  double high = 0;
  double longest = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ChartColumn& c = columns[i];
    // The middle of the column: a point stays inside its column whatever the scale.
    const double x = ToMs(lower_ + width * (static_cast<double>(i) + 0.5));
    for (int k = 0; k < kRunKinds; ++k) {
      const OffsetColumn& o = c.kinds[static_cast<std::size_t>(k)];
      if (o.count == 0) continue;
      QList<QPointF>& list = points[static_cast<std::size_t>(k)];
      if (static_cast<RunKind>(k) == RunKind::Failed) {
        list.append(QPointF(x, 0));
        continue;
      }
      // The column's extent: the line draws it as a stroke, the marks as two.
      list.append(QPointF(x, o.minOffset));
      if (o.maxOffset != o.minOffset) list.append(QPointF(x, o.maxOffset));
      low = std::min(low, o.minOffset);
      high = std::max(high, o.maxOffset);
    }
    if (c.delays > 0) {
      delays.append(QPointF(x, c.minDelay));
      if (c.maxDelay != c.minDelay) delays.append(QPointF(x, c.maxDelay));
      longest = std::max(longest, c.maxDelay);
    }
  }
  for (int k = 0; k < kRunKinds; ++k) {
    QXYSeries* s = series_[static_cast<std::size_t>(k)];
    s->replace(points[static_cast<std::size_t>(k)]);
    // A kind the range does not hold stays out of the legend.
    for (QLegendMarker* m : chart()->legend()->markers(s)) m->setVisible(!s->points().isEmpty());
  }
  series_[0]->setPointsVisible(points[0].size() < kMarkedPointsBelow);
  delay_->replace(delays);
  delay_->setPointsVisible(delays.size() < kMarkedPointsBelow);

  time_->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ToMs(lower_))),
                  QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ToMs(upper_))));
  const QLocale locale = gui::CurrentLanguageLocale();
  time_->setFormat(upper_ - lower_ <= 1.0 ? locale.timeFormat(QLocale::ShortFormat)
                                          : locale.dateFormat(QLocale::ShortFormat));
  const double pad = std::max((high - low) * 0.05, 1e-3);
  offsetAxis_->setRange(low - pad, high + pad);
  offsetAxis_->applyNiceNumbers();
  delayAxis_->setRange(0, std::max(longest * 1.1, 1e-3));
  delayAxis_->applyNiceNumbers();
}

void THistoryChart::ApplyTexts() {
  const QString unit = QStringLiteral(" (") + T(49) + QLatin1Char(')');
  offsetAxis_->setTitleText(T(46) + unit);
  delayAxis_->setTitleText(T(47) + unit);
  series_[static_cast<std::size_t>(RunKind::Slewed)]->setName(
      W(lang::WindowText::ChartOffsetSlewed));
  series_[static_cast<std::size_t>(RunKind::Stepped)]->setName(
      W(lang::WindowText::ChartOffsetStepped));
  series_[static_cast<std::size_t>(RunKind::Unrecorded)]->setName(
      W(lang::WindowText::ChartOffsetUnrecorded));
  series_[static_cast<std::size_t>(RunKind::Failed)]->setName(W(lang::WindowText::ChartFailedRun));
  delay_->setName(T(47));
  // The time axis's format follows the language.
  if (!data_.Columns().empty()) Draw();
}

QString THistoryChart::RecordText(std::int64_t id, int count) const {
  std::optional<ChartRecord> r;
  try {
    r = data_.Record(id);
  } catch (const std::exception&) {
    return {};  // the grid's reads report a damaged file
  }
  if (!r) return {};
  QStringList lines;
  lines << gui::LocalTimeText(r->utc) + QStringLiteral("  ") + QString::fromStdString(r->server);
  if (r->offset) lines << T(46) + QStringLiteral(": ") + Seconds(*r->offset);
  if (r->delay) lines << T(47) + QStringLiteral(": ") + Seconds(*r->delay);
  if (r->stratum) lines << T(32) + QStringLiteral(": ") + QString::number(*r->stratum);
  if (!r->correction.empty()) {
    lines << QString::fromUtf8(lang::LangExtraText(lang::ExtraText::TitleCorrection)) +
                 QStringLiteral(": ") + CorrectionWord(r->correction);
  }
  if (count > 1) {
    lines << W(lang::WindowText::ChartRecordsHere) + QLatin1Char(' ') + QString::number(count) +
                 QStringLiteral("; ") + W(lang::WindowText::ChartLargestShown);
  }
  return lines.join(QLatin1Char('\n'));
}

QString THistoryChart::PointText(RunKind kind, TDateTime utc) const {
  if (data_.Columns().empty()) return {};
  const ChartColumn& c = data_.Columns()[static_cast<std::size_t>(data_.ColumnOf(utc))];
  const OffsetColumn& o = c.kinds[static_cast<std::size_t>(kind)];
  if (o.count == 0) return {};
  if (kind == RunKind::Failed) {
    QString text = gui::LocalTimeText(c.firstFailure) + QStringLiteral("  ") +
                   W(lang::WindowText::ChartFailedRun);
    if (o.count > 1) {
      text += QLatin1Char('\n') + W(lang::WindowText::ChartRecordsHere) + QLatin1Char(' ') +
              QString::number(o.count);
    }
    return text;
  }
  return RecordText(o.id, o.count);
}

QString THistoryChart::DelayPointText(TDateTime utc) const {
  for (const RunKind kind : {RunKind::Slewed, RunKind::Stepped, RunKind::Unrecorded}) {
    QString text = PointText(kind, utc);
    if (!text.isEmpty()) return text;
  }
  return {};
}

void THistoryChart::Hovered(RunKind kind, const QPointF& point, bool state) {
  if (!state) {
    QToolTip::hideText();
    return;
  }
  QToolTip::showText(QCursor::pos(), PointText(kind, FromMs(point.x())), this);
}

}  // namespace sdr::config
