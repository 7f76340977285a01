/*
 * Tallies a report file of record lines into board counts, overall and per group, and renders them
 * as an aligned text table or one compact JSON line. runSummary reads the file line by line and
 * passes each line to addLine, or to addOversizedLine for lines that are too long. addLine counts
 * each device verdict into the overall tally and, when a grouping is chosen, into the group keyed
 * by tallyKey of the record's lot, slot, day, operator tag or chosen tag. rows orders the groups
 * naturally, unnamed last; table and json both build on rows and total. Lines that are not records
 * are counted, and the first NamedLines of their numbers are kept.
 */
#include "cli/summary.h"

#include "cli/console.h"
#include "cli/reporting.h"
#include "records/recordline.h"
#include "records/result.h"
#include "support/printable.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>
#include <vector>

namespace quarnel {

namespace {

QString shownName(const QString &value)
{
    // Names longer than MaxGroupName keep that many characters followed by one ellipsis character.
    return value.size() > ShiftSummary::MaxGroupName ? value.left(ShiftSummary::MaxGroupName) + QChar(0x2026) : value;
}

bool asciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

/// Orders names as a person would: "qnl2" before "qnl10".
int naturalCompare(QStringView a, QStringView b)
{
    // Digit runs are compared by value and everything else character by character; example: "qnl2"
    // against "qnl10" compares the run "2" (one digit) with "10" (two digits), so qnl2 comes
    // first.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (!asciiDigit(a[i]) || !asciiDigit(b[j])) {
            if (a[i] != b[j])
                return a[i] < b[j] ? -1 : 1;
            ++i;
            ++j;
            continue;
        }
        qsizetype endA = i;
        while (endA < a.size() && asciiDigit(a[endA]))
            ++endA;
        qsizetype endB = j;
        while (endB < b.size() && asciiDigit(b[endB]))
            ++endB;
        // Leading zeros are skipped, keeping the last digit, so "007" and "7" compare as the same
        // number.
        while (i + 1 < endA && a[i] == QLatin1Char('0'))
            ++i;
        while (j + 1 < endB && b[j] == QLatin1Char('0'))
            ++j;
        if (endA - i != endB - j)
            return endA - i < endB - j ? -1 : 1;
        if (const int order = a.sliced(i, endA - i).compare(b.sliced(j, endB - j)))
            return order;
        i = endA;
        j = endB;
    }
    // At the end the shorter remainder comes first; if everything matched, comparing the whole
    // texts keeps "007" and "7" apart, with "007" first.
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j ? -1 : 1;
    return a.compare(b);
}

/// "94.0 %", rounded half up; "-" when nothing was tried.
QString percentText(qint64 part, qint64 whole)
{
    if (whole <= 0)
        return QStringLiteral("-");
    // Tenths of a percent rounded half up: 47 of 50 gives (94000 + 50) / 100 = 940, "94.0 %"; 2 of
    // 3 gives 4003 / 6 = 667, "66.7 %".
    const qint64 tenths = (part * 2000 + whole) / (2 * whole);
    return QStringLiteral("%1.%2 %").arg(tenths / 10).arg(tenths % 10);
}

QJsonValue percentValue(qint64 part, qint64 whole)
{
    // JSON uses null where the table shows "-", and the same rounding as a number: 47 of 50 gives
    // 94.0.
    if (whole <= 0)
        return QJsonValue::Null;
    return double((part * 2000 + whole) / (2 * whole)) / 10.0;
}

QJsonObject countsObject(const SummaryCounts &counts)
{
    // Both yields are taken over tried(), not boards().
    return {
        {QLatin1String("boards"), counts.boards()},
        {QLatin1String("verified"), counts.verified},
        {QLatin1String("failed"), counts.failed},
        {QLatin1String("refused"), counts.refused},
        {QLatin1String("first_pass"), counts.firstPass},
        {QLatin1String("first_pass_yield"), percentValue(counts.firstPass, counts.tried())},
        {QLatin1String("final_yield"), percentValue(counts.verified, counts.tried())},
    };
}

QString groupingWord(const SummaryOptions &options)
{
    // No grouping gives an empty word, which json turns into null.
    switch (options.by) {
    case SummaryGrouping::None:
        break;
    case SummaryGrouping::Lot:
        return QStringLiteral("lot");
    case SummaryGrouping::Slot:
        return QStringLiteral("slot");
    case SummaryGrouping::Day:
        return QStringLiteral("day");
    case SummaryGrouping::Operator:
        return QStringLiteral("operator");
    case SummaryGrouping::Tag:
        return QStringLiteral("tag:") + options.tagKey;
    }
    return {};
}

} // namespace

bool parseGrouping(QStringView word, SummaryOptions &options)
{
    static constexpr std::array<std::pair<const char *, SummaryGrouping>, 4> Words{{
        {"lot", SummaryGrouping::Lot},
        {"slot", SummaryGrouping::Slot},
        {"day", SummaryGrouping::Day},
        {"operator", SummaryGrouping::Operator},
    }};
    // A fixed word also clears any earlier tag key.
    for (const auto &[name, grouping] : Words) {
        if (word == QLatin1String(name)) {
            options.by = grouping;
            options.tagKey.clear();
            return true;
        }
    }
    const QLatin1String tag("tag:");
    // "tag:" must be followed by a key that isTagKey accepts; on failure options are left as they
    // were.
    if (!word.startsWith(tag) || !isTagKey(word.sliced(tag.size()).toString()))
        return false;
    options.by = SummaryGrouping::Tag;
    options.tagKey = word.sliced(tag.size()).toString();
    return true;
}

ShiftSummary::ShiftSummary(SummaryOptions options)
    : m_options(std::move(options))
{
}

void ShiftSummary::notARecord(qint64 lineNumber)
{
    // Every line that is not a record is counted; only the first NamedLines line numbers are kept
    // for the report.
    ++m_notRecords;
    if (m_notRecordLines.size() < NamedLines)
        m_notRecordLines.append(lineNumber);
}

void ShiftSummary::addOversizedLine(qint64 lineNumber) { notARecord(lineNumber); }

void ShiftSummary::addLine(QByteArrayView line, qint64 lineNumber)
{
    // Checked before parsing; readReportLines reports longer lines through addOversizedLine
    // instead.
    if (line.size() > MaxLineLength) {
        notARecord(lineNumber);
        return;
    }
    // Blank lines are skipped without counting as anything.
    if (line.trimmed().isEmpty())
        return;
    const RecordLine record = readRecordLine(line);
    switch (record.kind) {
    case RecordLine::Kind::NotARecord:
        notARecord(lineNumber);
        return;
    case RecordLine::Kind::Hook:
    case RecordLine::Kind::Lot:
        // A hook's outcome, or the line that closes a lot: no verdict of a board.
        return;
    case RecordLine::Kind::Device:
        break;
    }
    // Outcomes that involve no board, as boardTry decides, count neither overall nor in a group.
    const BoardTry kind = boardTry(record.outcome);
    if (kind == BoardTry::NoBoard)
        return;
    // A record without a board is tallied under an empty label.
    const QString label = record.board.value_or(QString());
    m_all.boards.add(label, kind, record.firstAttempt);

    std::optional<QString> groupName;
    switch (m_options.by) {
    // Without a grouping only the overall tally is kept, so m_groups stays empty.
    case SummaryGrouping::None:
        return;
    case SummaryGrouping::Lot:
        groupName = record.lot;
        break;
    case SummaryGrouping::Slot:
        groupName = record.slot;
        break;
    case SummaryGrouping::Day:
        groupName = record.day;
        break;
    case SummaryGrouping::Operator:
        if (record.tags.contains(QStringLiteral("operator")))
            groupName = record.tags.value(QStringLiteral("operator"));
        break;
    case SummaryGrouping::Tag:
        if (record.tags.contains(m_options.tagKey))
            groupName = record.tags.value(m_options.tagKey);
        break;
    }
    // Records lacking the field share the empty-key group, which keeps no name and shows as
    // "(none)"; names with the same tallyKey share one group, named by whichever spelling came
    // first.
    Group &group = m_groups[groupName ? tallyKey(*groupName) : QByteArray()];
    if (!group.name && groupName)
        group.name = shownName(*groupName);
    group.boards.add(label, kind, record.firstAttempt);
}

QList<SummaryRow> ShiftSummary::rows() const
{
    QList<SummaryRow> unsorted;
    QList<QByteArray> keys;
    unsorted.reserve(m_groups.size());
    for (auto it = m_groups.cbegin(); it != m_groups.cend(); ++it) {
        unsorted.append({.group = it->name, .counts = it->boards.counts()});
        keys.append(it.key());
    }
    // Sorted by index: the rows themselves are not moved about.
    std::vector<qsizetype> order(std::size_t(unsorted.size()));
    std::iota(order.begin(), order.end(), qsizetype(0));
    // Named groups come before the unnamed one and are ordered naturally by their shown name.
    std::sort(order.begin(), order.end(), [&](qsizetype i, qsizetype j) {
        const std::optional<QString> &a = unsorted[i].group, &b = unsorted[j].group;
        if (a.has_value() != b.has_value())
            return a.has_value();
        if (a) {
            if (const int byName = naturalCompare(*a, *b))
                return byName < 0;
        }
        // Names cut to the same text: the order stays the same from run to run.
        return keys[i] < keys[j];
    });
    QList<SummaryRow> rows;
    rows.reserve(unsorted.size());
    for (const qsizetype i : order)
        rows.append(unsorted[i]);
    return rows;
}

SummaryCounts ShiftSummary::total() const { return m_all.boards.counts(); }

QString ShiftSummary::table() const
{
    QList<QStringList> lines;
    // Grouping by tag heads the first column with the key itself, without "tag:".
    const QString heading = m_options.by == SummaryGrouping::Tag ? m_options.tagKey : groupingWord(m_options);
    lines.append({heading, QStringLiteral("boards"), QStringLiteral("verified"), QStringLiteral("failed"),
                  QStringLiteral("refused"), QStringLiteral("first-pass yield"), QStringLiteral("final yield")});
    const auto addRow = [&](const QString &name, const SummaryCounts &counts) {
        lines.append({name, QString::number(counts.boards()), QString::number(counts.verified),
                      QString::number(counts.failed), QString::number(counts.refused),
                      percentText(counts.firstPass, counts.tried()), percentText(counts.verified, counts.tried())});
    };
    for (const SummaryRow &row : rows())
        addRow(row.group ? printable(*row.group) : QStringLiteral("(none)"), row.counts);
    // The overall row comes last, after every group.
    addRow(QStringLiteral("all"), total());

    // Each column is as wide as its widest cell, heading included; the first column is
    // left-justified and the rest right-justified, two spaces apart.
    QList<qsizetype> widths(lines.first().size(), 0);
    for (const QStringList &line : lines) {
        for (qsizetype column = 0; column < line.size(); ++column)
            widths[column] = std::max(widths[column], line[column].size());
    }
    QString text;
    for (const QStringList &line : lines) {
        text += line.first().leftJustified(widths.first());
        for (qsizetype column = 1; column < line.size(); ++column)
            text += QLatin1String("  ") + line[column].rightJustified(widths[column]);
        text += QLatin1Char('\n');
    }

    if (m_notRecords > 0) {
        QStringList numbers;
        for (const qint64 number : m_notRecordLines)
            numbers.append(QString::number(number));
        text += m_notRecords == 1 ? QStringLiteral("1 line is not a record: ")
                                  : QStringLiteral("%1 lines are not records: ").arg(m_notRecords);
        text += numbers.join(QLatin1String(", "));
        // Example: 12 such lines with 10 numbers kept end in " and 2 more".
        if (m_notRecords > m_notRecordLines.size())
            text += QStringLiteral(" and %1 more").arg(m_notRecords - m_notRecordLines.size());
        text += QLatin1Char('\n');
    }
    return text;
}

QByteArray ShiftSummary::json() const
{
    QJsonArray groups;
    for (const SummaryRow &row : rows()) {
        QJsonObject group = countsObject(row.counts);
        group.insert(QLatin1String("group"), row.group ? QJsonValue(*row.group) : QJsonValue(QJsonValue::Null));
        groups.append(group);
    }
    QJsonArray lines;
    // Only the kept line numbers are listed; "count" holds the full number.
    for (const qint64 number : m_notRecordLines)
        lines.append(number);
    const QString by = groupingWord(m_options);
    const QJsonObject summary{
        {QLatin1String("by"), by.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(by)},
        {QLatin1String("groups"), groups},
        {QLatin1String("all"), countsObject(total())},
        {QLatin1String("not_records"),
         QJsonObject{{QLatin1String("count"), m_notRecords}, {QLatin1String("lines"), lines}}},
    };
    return QJsonDocument(summary).toJson(QJsonDocument::Compact) + '\n';
}

int runSummary(const QString &reportPath, const SummaryOptions &options, Console &console)
{
    QFile file(reportPath);
    const auto unreadable = [&] {
        console.error(QStringLiteral("quarnel-flash: cannot read %1: %2").arg(reportPath, file.errorString()));
        return int(ExitUsage);
    };
    // Opened unbuffered; a file that cannot be opened or read gives the same message and
    // ExitUsage.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return unreadable();

    ShiftSummary summary(options);
    qint64 lineNumber = 0;
    // A last line without its newline (another program may be writing it,
    // or was killed while it did) is, whole, a record like any other.
    const bool read = readReportLines(file, ShiftSummary::MaxLineLength, [&](QByteArrayView line, bool oversized) {
        ++lineNumber;
        if (oversized)
            summary.addOversizedLine(lineNumber);
        else
            summary.addLine(line, lineNumber);
    });
    if (!read)
        return unreadable();

    // The table is converted to the local 8-bit encoding; JSON is already bytes.
    console.data(options.json ? summary.json() : summary.table().toLocal8Bit());
    return finishOutput(console, ExitVerified);
}

} // namespace quarnel
