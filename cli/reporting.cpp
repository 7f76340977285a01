#include "cli/reporting.h"

#include "control/devicecontrol.h"
#include "image/hexloader.h"

namespace quarnel {

namespace {

QString hexNumber(qint64 value, int digits)
{
    return QLatin1String("0x") + QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}
QString hexByte(int value) { return hexNumber(value, 2); }

} // namespace

QString hexOffset(qint64 offset) { return hexNumber(offset, 6); }

QStringList checkLines(const QString &path, const LoadResult &result)
{
    QStringList lines;
    lines.append(
        QStringLiteral("%1: %2, %3 records (%4 data)")
            .arg(path, result.complete() ? QStringLiteral("loads completely") : QStringLiteral("does not load"))
            .arg(result.records)
            .arg(result.dataRecords));
    if (result.lowest >= 0)
        lines.append(QStringLiteral("data from %1 to %2").arg(hexOffset(result.lowest), hexOffset(result.highest)));
    const QList<int> written = result.pagesWithDataIn(FirstUpdatePage, LastUpdatePage);
    const QList<int> beyond = result.pagesBeyondUpdate();
    lines.append(QStringLiteral("pages holding data: %1 (%2 of the %3 an update writes)")
                     .arg(written.isEmpty() ? QStringLiteral("none") : pageRanges(written))
                     .arg(written.size())
                     .arg(LastUpdatePage + 1));
    if (!beyond.isEmpty())
        lines.append(QStringLiteral("not written by an update: pages %1").arg(pageRanges(beyond)));
    return lines;
}

QStringList failureDetails(const VerifyReport &report)
{
    constexpr int shown = 5;
    QStringList lines;
    if (!report.differences.isEmpty()) {
        QStringList items;
        for (qsizetype i = 0; i < report.differences.size() && i < shown; ++i) {
            const PageDifference &d = report.differences[i];
            items.append(QStringLiteral("%1 at %2 (device %3, file %4)")
                             .arg(d.page)
                             .arg(hexOffset(d.offset), hexByte(d.device), hexByte(d.file)));
        }
        QString line = QStringLiteral("pages that differ: ") + items.join(QLatin1String(", "));
        if (report.differences.size() > shown)
            line += QStringLiteral(", ... (%1 pages in all)").arg(report.differences.size());
        lines.append(line);
    }
    if (!report.unansweredPages.isEmpty())
        lines.append(QStringLiteral("pages not read back: %1 (%2 pages)")
                         .arg(pageRanges(report.unansweredPages))
                         .arg(report.unansweredPages.size()));
    return lines;
}

QStringList batchTable(const QList<DeviceResult> &results)
{
    const QStringList header{QStringLiteral("device"),
                             QStringLiteral("loader"),
                             QStringLiteral("result"),
                             QStringLiteral("not read back"),
                             QStringLiteral("differ (first offset)"),
                             QStringLiteral("time")};
    QList<QStringList> rows{header};
    for (const DeviceResult &r : results) {
        QString differ;
        if (!r.report.differences.isEmpty())
            differ = QStringLiteral("%1 (%2)")
                         .arg(r.report.differences.size())
                         .arg(hexOffset(r.report.differences.first().offset));
        rows.append({r.target.name(), r.loaderVersion ? loaderVersionNumber(*r.loaderVersion) : QStringLiteral("-"),
                     outcomeName(r.outcome),
                     r.report.unansweredPages.isEmpty() ? QStringLiteral("-") : pageRanges(r.report.unansweredPages),
                     differ.isEmpty() ? QStringLiteral("-") : differ,
                     QStringLiteral("%1 s").arg(r.seconds(), 0, 'f', 2)});
    }
    QList<qsizetype> widths(header.size(), 0);
    for (const QStringList &row : std::as_const(rows)) {
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    QStringList lines;
    for (const QStringList &row : std::as_const(rows)) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += (i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i]);
        lines.append(line.trimmed());
    }
    return lines;
}

} // namespace quarnel
