#pragma once

#include "records/result.h"

#include <QString>

namespace quarnel {

/// Keeps each verdict's record before any view hears of the verdict, so
/// that nothing is shown as judged, or handed on, that is not recorded.
class RecordKeeper {
public:
    virtual ~RecordKeeper() = default;
    /// Keeps result's record, filling in what the record adds (its message
    /// for a refusal). False with reason when it could not be kept: a
    /// station then holds the verdict, takes no new board on any slot, and
    /// offers it again a second later, in order.
    virtual bool keep(DeviceResult &result, QString &reason) = 0;
    /// Keeps a lot's record once its last board has its verdict.
    virtual bool keepLot(const LotSummary &lot, QString &reason)
    {
        (void)lot;
        (void)reason;
        return true;
    }
};

} // namespace quarnel
