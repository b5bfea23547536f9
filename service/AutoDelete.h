#pragma once
// Log retention: a worker thread that deletes, table by table, every log record older
// than the cut-off day. Started once after the service starts and once per local day.

#include "common/DateTime.h"

namespace sdr::store {
class TSdrDataBase;
}

namespace sdr::service {

// 00:00 of the local day `days` before today. It is compared with the stored UTC log
// times as it stands, without conversion.
TDateTime RetentionCutoff(TDateTime nowLocal, int days);

// Start and stop log through the caller's database object; the run through its own.
void StartAutoDelete(int days, store::TSdrDataBase& db);
void StopAutoDelete(store::TSdrDataBase& db);
bool AutoDeleteRunning();

}  // namespace sdr::service
