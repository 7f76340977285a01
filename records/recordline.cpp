#include "records/recordline.h"

#include <QDateTime>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>

namespace quarnel {

namespace {

/// A field that is a string or absent (null counts as absent); false when
/// it is something else.
bool optionalString(const QJsonObject &object, QLatin1String key, std::optional<QString> &value)
{
    const QJsonValue field = object.value(key);
    if (field.isUndefined() || field.isNull())
        return true;
    if (!field.isString())
        return false;
    value = field.toString();
    return true;
}

QString slotNameOf(const QJsonObject &record, const QJsonValue &slot)
{
    if (slot.isString())
        return slot.toString();
    if (slot.isDouble())
        return QString::number(slot.toDouble());
    const QJsonObject device = record.value(QLatin1String("device")).toObject();
    const QString address = device.value(QLatin1String("address")).toString();
    if (address.isEmpty())
        return QStringLiteral("unknown");
    return deviceName(address, device.value(QLatin1String("interface")).toString());
}

/// date as ISO text. QDate::toString() formats through printf, which was a
/// good part of a record's read; a report's records mostly share their day.
QString dayText(QDate date)
{
    thread_local QDate lastDate;
    thread_local QString lastText;
    if (date != lastDate) {
        lastText = date.toString(Qt::ISODate);
        lastDate = date;
    }
    return lastText;
}

/// The device record's own fields; false when one is of the wrong type.
bool readDevice(const QJsonObject &record, const QJsonValue &slot, RecordLine &line)
{
    const QJsonValue result = record.value(QLatin1String("result"));
    const std::optional<Outcome> outcome = result.isString() ? outcomeFromName(result.toString()) : std::nullopt;
    if (!outcome)
        return false;
    line.outcome = *outcome;

    // Every field a reader takes is checked, whichever it takes, so that the
    // lines that are not records are the same lines for all.
    std::optional<QString> started;
    if (!optionalString(record, QLatin1String("board"), line.board)
        || !optionalString(record, QLatin1String("lot"), line.lot)
        || !optionalString(record, QLatin1String("started"), started))
        return false;
    // A slot's text is its name, read once.
    if (slot.isString())
        line.slot = line.slotName;
    else if (!slot.isUndefined() && !slot.isNull())
        return false;
    if (started) {
        const QDateTime time = QDateTime::fromString(*started, Qt::ISODateWithMs);
        // A time without its offset would be read in this host's zone.
        if (!time.isValid() || time.timeSpec() == Qt::LocalTime)
            return false;
        line.day = dayText(time.toUTC().date());
    }
    const QJsonValue tagsValue = record.value(QLatin1String("tags"));
    if (!tagsValue.isUndefined() && !tagsValue.isObject())
        return false;
    const QJsonObject tags = tagsValue.toObject();
    for (auto tag = tags.constBegin(); tag != tags.constEnd(); ++tag) {
        if (!tag.value().isString())
            return false;
        line.tags.insert(tag.key(), tag.value().toString());
    }
    const QJsonValue attempts = record.value(QLatin1String("attempts"));
    if (!attempts.isUndefined()) {
        const qint64 count = attempts.toInteger(-1);
        if (count < 0)
            return false;
        line.firstAttempt = count <= 1;
    }
    const QJsonValue sha256 = record.value(QLatin1String("file_sha256"));
    if (sha256.isString())
        line.fileSha256 = sha256.toString();
    return true;
}

} // namespace

RecordLine readRecordLine(QByteArrayView text)
{
    RecordLine line;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), text.size()), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return line;
    const QJsonObject record = document.object();
    if (record.isEmpty())
        return line;
    const QJsonValue slot = record.value(QLatin1String("slot"));
    line.slotName = slotNameOf(record, slot);
    line.recordId = record.value(QLatin1String("record_id")).toString();

    std::optional<QString> kind;
    if (!optionalString(record, QLatin1String("record"), kind))
        return line;
    if (kind) {
        if (*kind == QLatin1String("hook"))
            line.kind = RecordLine::Kind::Hook;
        else if (*kind == QLatin1String("lot"))
            line.kind = RecordLine::Kind::Lot;
        return line;
    }
    if (readDevice(record, slot, line))
        line.kind = RecordLine::Kind::Device;
    return line;
}

bool readReportLines(QIODevice &report, qint64 maxLine, const ReportLineTaker &take, qint64 size,
                     const std::atomic_bool *cancel)
{
    // Never QIODevice::readLine() with the bound: it allocates the bound
    // for every line, which cost a megabyte a line.
    constexpr qint64 Chunk = 256 * 1024;
    QByteArray chunk(Chunk, Qt::Uninitialized);
    QByteArray line;
    bool oversized = false;
    const auto endLine = [&](QByteArrayView last) {
        if (oversized) {
            take({}, true);
        } else if (line.isEmpty()) {
            take(last, false);
        } else {
            line.append(last);
            take(line, false);
        }
        line.clear();
        oversized = false;
    };
    qint64 left = size < 0 ? std::numeric_limits<qint64>::max() : size;
    while (left > 0) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return false;
        const qint64 read = report.read(chunk.data(), std::min(Chunk, left));
        if (read < 0)
            return false;
        if (read == 0)
            break;
        left -= read;
        QByteArrayView rest(chunk.constData(), read);
        while (!rest.isEmpty()) {
            const qsizetype newline = rest.indexOf('\n');
            const QByteArrayView piece = newline < 0 ? rest : rest.first(newline);
            if (!oversized && line.size() + piece.size() > maxLine) {
                oversized = true;
                line.clear();
            }
            if (newline < 0) {
                if (!oversized)
                    line.append(piece);
                break;
            }
            endLine(piece);
            rest = rest.sliced(newline + 1);
        }
    }
    if (!line.isEmpty() || oversized)
        endLine({});
    return true;
}

} // namespace quarnel
