#include "cli/report.h"

#include "cli/console.h"
#include "support/loaderversion.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

namespace quarnel {

namespace {

QString timestamp(const QDateTime &time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

} // namespace

QJsonObject reportRecord(const DeviceResult &result, const ReportContext &context)
{
    QJsonObject device{{QStringLiteral("address"), result.target.address.toString()}};
    if (!result.target.interfaceName.isEmpty())
        device.insert(QStringLiteral("interface"), result.target.interfaceName);

    QJsonArray notReadBack;
    QJsonArray differences;
    if (result.runStarted) {
        for (int page : result.report.unansweredPages)
            notReadBack.append(page);
        for (const PageDifference &d : result.report.differences)
            differences.append(QJsonObject{{QStringLiteral("page"), d.page},
                                           {QStringLiteral("offset"), d.offset},
                                           {QStringLiteral("device"), int(d.device)},
                                           {QStringLiteral("file"), int(d.file)}});
    }

    QJsonObject record{
        {QStringLiteral("started"), timestamp(result.started)},
        {QStringLiteral("finished"), timestamp(result.finished)},
        {QStringLiteral("host"), context.host},
        {QStringLiteral("device"), device},
        {QStringLiteral("loader_version"),
         result.loaderVersion ? QJsonValue(loaderVersionNumber(*result.loaderVersion)) : QJsonValue()},
        {QStringLiteral("file"), context.file},
        {QStringLiteral("file_sha256"), context.fileSha256},
        {QStringLiteral("pages"),
         QJsonObject{{QStringLiteral("first"), FirstUpdatePage}, {QStringLiteral("last"), LastUpdatePage}}},
        {QStringLiteral("result"), outcomeName(result.outcome)},
        {QStringLiteral("exit_status"), result.exitStatus()},
        {QStringLiteral("not_read_back"), notReadBack},
        {QStringLiteral("differences"), differences},
        {QStringLiteral("resends"), result.report.resends},
        {QStringLiteral("seconds"), qRound(result.seconds() * 1000) / 1000.0},
        {QStringLiteral("quarnel_version"), context.quarnelVersion},
    };
    if (!result.message.isEmpty())
        record.insert(QStringLiteral("message"), result.message);
    return record;
}

bool ReportWriter::open(const QString &path, Console &console)
{
    m_toStandardOutput = path == QLatin1String("-");
    if (!m_toStandardOutput) {
        m_file.setFileName(path);
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            m_error = m_file.errorString();
            return false;
        }
    }
    m_console = &console;
    return true;
}

bool ReportWriter::write(const DeviceResult &result, const ReportContext &context)
{
    if (!m_console)
        return false;
    const QByteArray line = QJsonDocument(reportRecord(result, context)).toJson(QJsonDocument::Compact) + '\n';
    if (m_toStandardOutput) {
        m_console->data(line);
        return !m_console->outputLost();
    }
    // One write a line: appends from two stations never interleave inside one.
    if (m_file.write(line) != line.size() || !m_file.flush()) {
        m_error = m_file.errorString();
        return false;
    }
    return true;
}

void ReportWriter::close()
{
    if (m_file.isOpen())
        m_file.close();
    m_console = nullptr;
}

QString fileSha256(const QByteArray &contents)
{
    return QString::fromLatin1(QCryptographicHash::hash(contents, QCryptographicHash::Sha256).toHex());
}

} // namespace quarnel
