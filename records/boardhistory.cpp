#include "records/boardhistory.h"

#include "records/recordline.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utility>

namespace quarnel {

namespace {

/// The tally names its report by these; decimal strings, which a JSON
/// number cannot hold for every inode.
QJsonObject identityObject(const FileIdentity &identity)
{
    return {{QStringLiteral("device"), QString::number(identity.device)},
            {QStringLiteral("inode"), QString::number(identity.inode)}};
}

FileIdentity identityFrom(const QJsonObject &object)
{
    bool deviceOk = false, inodeOk = false;
    const FileIdentity identity{.device = object.value(QStringLiteral("device")).toString().toULongLong(&deviceOk),
                                .inode = object.value(QStringLiteral("inode")).toString().toULongLong(&inodeOk)};
    return deviceOk && inodeOk ? identity : FileIdentity{};
}

} // namespace

void addBoardTry(QByteArrayView line, BoardTries &tries)
{
    // Only a line that names a board can count: the key is looked for
    // before the line is parsed (a line that may spell keys with escapes is
    // parsed whatever it holds).
    if (!line.contains(QByteArrayView("\"board\"")) && !line.contains(QByteArrayView("\\u")))
        return;
    const RecordLine record = readRecordLine(line);
    if (record.kind != RecordLine::Kind::Device || !record.board || record.board->isEmpty()
        || record.outcome == Outcome::Refused)
        return;
    ++tries[*record.board];
}

bool readBoardTries(QIODevice &report, BoardTries &tries, qint64 size, qint64 maxLine, const std::atomic_bool *cancel)
{
    return readReportLines(
        report, maxLine,
        [&tries](QByteArrayView line, bool oversized) {
            if (!oversized)
                addBoardTry(line, tries);
        },
        size, cancel);
}

/// One read of the history: what the thread is handed and hands back.
struct BoardHistory::Read {
    int report = -1; ///< a descriptor, opened at start; the thread's QFile closes it
    qint64 size = 0;
    QString tallyPath;

    BoardTries tries; ///< the tally's and the report's
    BoardTries tally; ///< the tally's alone
    bool tallyFound = false;
    FileIdentity tallyNames;
    QList<std::pair<Problem, QString>> problems;
};

BoardHistory::BoardHistory(QString reportPath, QObject *parent)
    : QObject(parent)
    , m_reportPath(std::move(reportPath))
{
    m_pool.setMaxThreadCount(1);
}

BoardHistory::~BoardHistory()
{
    m_cancel = true;
    m_pool.waitForDone();
}

void BoardHistory::start()
{
    auto read = std::make_shared<Read>();
    read->tallyPath = tallyPath(m_reportPath);
    // The report as it is now: what the station appends from here on is
    // its own, counted as it goes.
    read->report = ::open(QFile::encodeName(m_reportPath).constData(), O_RDONLY | O_CLOEXEC);
    struct stat status { };
    if (read->report >= 0 && ::fstat(read->report, &status) == 0) {
        m_report = FileIdentity::of(status);
        read->size = qint64(status.st_size);
    } else {
        read->problems.append({Problem::ReportUnreadable, QString::fromLocal8Bit(std::strerror(errno))});
        if (read->report >= 0)
            ::close(read->report);
        read->report = -1;
    }
    m_pool.start([this, read] {
        QFile tally(read->tallyPath);
        if (tally.exists()) {
            QJsonParseError error;
            const QJsonDocument document
                = QJsonDocument::fromJson(tally.open(QIODevice::ReadOnly) ? tally.readAll() : QByteArray(), &error);
            const QJsonObject object = document.object();
            read->tallyNames = identityFrom(object.value(QLatin1String("report")).toObject());
            const QJsonObject tries = object.value(QLatin1String("tries")).toObject();
            bool whole = error.error == QJsonParseError::NoError && read->tallyNames.valid();
            for (auto it = tries.begin(); whole && it != tries.end(); ++it) {
                const int count = it.value().toInt(-1);
                whole = count >= 0;
                read->tally.insert(it.key(), count);
            }
            if (whole) {
                read->tallyFound = true;
                read->tries = read->tally;
            } else {
                read->tally.clear();
                read->problems.append({Problem::TallyUnreadable, read->tallyPath});
            }
        }
        if (read->report >= 0) {
            // Made here, it is this thread's own.
            QFile report;
            if (!report.open(read->report, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)
                || (!readBoardTries(report, read->tries, read->size, 1 << 20, &m_cancel) && !m_cancel))
                read->problems.append({Problem::ReportUnreadable, report.errorString()});
        }
        QMetaObject::invokeMethod(
            this, [this, read] { readDone(read); }, Qt::QueuedConnection);
    });
}

void BoardHistory::readDone(const std::shared_ptr<Read> &read)
{
    bool tallyBroken = false;
    for (const auto &[problem, detail] : read->problems) {
        tallyBroken = tallyBroken || problem == Problem::TallyUnreadable;
        emit this->problem(problem, detail);
    }
    if (m_report.valid() && !tallyBroken) {
        // The tally names the report from the first read on, so that a
        // report renamed while the station is not told is found out.
        if (!read->tallyFound) {
            keepTally({}, m_report);
        } else if (read->tallyNames != m_report) {
            emit problem(Problem::ReportReplaced, m_reportPath);
            keepTally(read->tally, m_report);
        }
    }
    m_ready = true;
    emit ready(read->tries);
    if (m_rotatedBeforeReady) {
        m_rotatedBeforeReady = false;
        reportReopened(read->tries);
    }
}

void BoardHistory::reportReopened(const BoardTries &tries)
{
    const FileIdentity now = FileIdentity::of(m_reportPath);
    if (!now.valid() || now == m_report)
        return;
    if (!m_ready) {
        m_rotatedBeforeReady = true;
        return;
    }
    m_report = now;
    keepTally(tries, now);
}

void BoardHistory::keepTally(const BoardTries &tries, FileIdentity report)
{
    m_pool.start([this, tries, report, path = tallyPath(m_reportPath)] {
        QJsonObject counts;
        for (auto it = tries.cbegin(); it != tries.cend(); ++it)
            counts.insert(it.key(), it.value());
        const QJsonObject tally{{QStringLiteral("report"), identityObject(report)}, {QStringLiteral("tries"), counts}};
        // Whole or not at all: a tally cut short would forget boards.
        QSaveFile file(path);
        const bool kept = file.open(QIODevice::WriteOnly)
            && file.write(QJsonDocument(tally).toJson(QJsonDocument::Compact) + '\n') >= 0 && file.commit();
        const QString error = kept ? QString() : file.errorString();
        QMetaObject::invokeMethod(
            this,
            [this, kept, error] {
                if (kept)
                    emit tallyKept();
                else
                    emit problem(Problem::TallyUnwritten, error);
            },
            Qt::QueuedConnection);
    });
}

} // namespace quarnel
