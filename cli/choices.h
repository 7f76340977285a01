#pragma once

// What several parts of quarnel-flash take from its command line: how much
// is said, how a summary groups its boards, what a tag's key may be. Its
// own header, so that the options, the console and the summary each
// include what they share and nothing of one another.

#include <QString>

namespace quarnel {

/// How much is said on the terminal.
enum class Verbosity { Quiet, Normal, Verbose };

/// What a summary's rows are.
enum class SummaryGrouping {
    None, ///< no rows: the whole report only
    Lot, ///< the record's lot
    Slot, ///< the station's slot
    Day, ///< the date, in UTC, of the record's start
    Operator, ///< the operator tag
    Tag, ///< the tag SummaryOptions::tagKey names
};

struct SummaryOptions {
    SummaryGrouping by = SummaryGrouping::None;
    QString tagKey; ///< for SummaryGrouping::Tag
    bool json = false; ///< one JSON object instead of the table
};

/// Whether text is a tag's key: [A-Za-z0-9_.-]+.
bool isTagKey(const QString &text);

} // namespace quarnel
