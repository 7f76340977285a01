#pragma once

// A shift's summary from a report: boards, verdicts and yields, for the
// whole report or per lot, slot, day, operator or tag. The report is read
// once, line by line; what is kept is a few numbers per board label, never
// a record.

#include "cli/choices.h"
#include "records/boardtally.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace quarnel {

class Console;

/// Sets options' grouping from a --by word: "lot", "slot", "day",
/// "operator" or "tag:KEY" (KEY a tag's key). False, changing nothing, when
/// word is none of them.
bool parseGrouping(QStringView word, SummaryOptions &options);

/// One row's numbers, each board counted once (BoardTally's rule).
using SummaryCounts = BoardCounts;

struct SummaryRow {
    /// The lot, slot, day, operator or tag's value (cut to
    /// ShiftSummary::MaxGroupName characters); none for records that have
    /// no such field.
    std::optional<QString> group;
    SummaryCounts counts;
};

/// The summary of one report, fed its lines in order.
///
/// A board is a label: the records that carry one `board` label, within a
/// row, are one board, judged by the last of its tries (every record but a
/// refusal). A record without a label is a board of its own. Records of
/// no_device and found are no boards; hook outcome and lot lines are left
/// out. Any other line that is not a device record (not JSON, a field of
/// the wrong type, too long) is counted and the first few named.
class ShiftSummary {
public:
    /// A line longer than this is not a record: a reader reads past it
    /// without keeping it (addOversizedLine()).
    static constexpr qsizetype MaxLineLength = 1024 * 1024;
    /// How many of the lines that are not records are named by number.
    static constexpr int NamedLines = 5;
    /// A group's name is kept and shown up to this many characters.
    static constexpr qsizetype MaxGroupName = 200;

    explicit ShiftSummary(SummaryOptions options);

    /// One line of the report without its newline; lines are numbered from 1.
    void addLine(QByteArrayView line, qint64 lineNumber);
    /// A line longer than MaxLineLength, which was not kept.
    void addOversizedLine(qint64 lineNumber);

    /// One row per group, in the order of their names (numbers in them by
    /// value), the records without the field last; none without grouping.
    QList<SummaryRow> rows() const;
    /// The whole report: a board in several rows counts once here.
    SummaryCounts total() const;
    /// How many lines were not records, and the first NamedLines of them.
    qint64 notRecords() const { return m_notRecords; }
    QList<qint64> notRecordLines() const { return m_notRecordLines; }

    /// The table a person reads, a line per row and the whole report's
    /// line ("all"), then the lines that were not records, if any.
    QString table() const;
    /// The same as one line of JSON (keys in docs/report.md, "Summaries").
    QByteArray json() const;

private:
    struct Group {
        std::optional<QString> name;
        BoardTally boards;
    };
    void notARecord(qint64 lineNumber);

    SummaryOptions m_options;
    Group m_all;
    QHash<QByteArray, Group> m_groups; ///< by a digest of the group's value; "" for none
    qint64 m_notRecords = 0;
    QList<qint64> m_notRecordLines;
};

/// --summarize: reads the report at reportPath in one pass and writes its
/// summary to standard output, as options say, then finishes the console's
/// output. Returns the exit status: 0; 2 (said on standard error, nothing
/// on standard output) when the file cannot be read; 1 when the summary
/// could not be written.
int runSummary(const QString &reportPath, const SummaryOptions &options, Console &console);

} // namespace quarnel
