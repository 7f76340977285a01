/*
 * Turns the broker publisher's status reports and start-up problems into the one-line messages the
 * command-line tool prints. brokerStatusWords puts the broker's URL in most lines and hands the
 * away reasons and spool events to helpers. publisherProblemWords handles its own kinds first, and
 * for the Spool kind moves on to the spool's own problem. Each switch returns an empty string for
 * any value its cases do not name.
 */
#include "cli/brokerwords.h"

namespace quarnel {

namespace {

QString awayWords(const MqttSettings &settings, const BrokerStatus &status)
{
    switch (status.reason) {
    case BrokerAwayReason::CannotConnect:
        return QStringLiteral("cannot connect: %1").arg(status.detail);
    case BrokerAwayReason::ConnectionLost:
        return QStringLiteral("connection lost: %1").arg(status.detail);
    case BrokerAwayReason::ConnectionRefused: {
        QString text = QStringLiteral("refused the connection: %1").arg(status.detail);
        // The credential hint is added only for a refused login. Its wording depends on whether a
        // user and password were sent.
        if (status.loginRefused)
            text += status.withCredentials ? QStringLiteral(" (check the user and password)")
                                           : QStringLiteral(" (it may want a user and password)");
        return text;
    }
    case BrokerAwayReason::Tls: {
        // An empty detail is shown as "no detail", so the colon is never left dangling.
        QString text = QStringLiteral("TLS failed: %1")
                           .arg(status.detail.isEmpty() ? QStringLiteral("no detail") : status.detail);
        // For an untrusted certificate, the message names the configured CA file, or the system
        // store when none is set. Otherwise the verification text is added if there is any.
        if (status.untrustedCertificate)
            text += QStringLiteral(" (the broker's certificate is not one %1 vouches for)")
                        .arg(settings.caFile.isEmpty() ? QStringLiteral("the system's CA store") : settings.caFile);
        else if (!status.verifyText.isEmpty())
            text += QStringLiteral(" (%1)").arg(status.verifyText);
        return text;
    }
    case BrokerAwayReason::NoConnack:
        // For this reason, the code field carries the number of seconds that went unanswered.
        return QStringLiteral("no answer to CONNECT within %1 s").arg(status.code);
    case BrokerAwayReason::NoNetworkThread:
        return QStringLiteral("cannot start the network thread");
    }
    return {};
}

QString spoolWords(const SpoolStatus &status)
{
    switch (status.kind) {
    case SpoolStatus::Kind::ReportRestarted:
        return QStringLiteral("the report %1 no longer holds the records published from it (cut or made anew); "
                              "publishing it from its start")
            .arg(status.path);
    case SpoolStatus::Kind::ReportRotated:
        return QStringLiteral("every record of the report moved aside was published; publishing the new %1")
            .arg(status.path);
    case SpoolStatus::Kind::BacklogResumed:
        return QStringLiteral("the report was renamed to %1 before all of it was published; publishing the rest of it "
                              "first")
            .arg(status.path);
    case SpoolStatus::Kind::BacklogLost:
        // The offset is the first byte whose records are lost. The set-aside clause appears only
        // for a positive count, e.g. 3 gives " (and 3 set aside)". The first .arg fills both %1
        // places with the path.
        return QStringLiteral("the report the records were published from was renamed or deleted before all of it was "
                              "published, and is no longer beside %1: its records from byte %2 on%3 cannot be "
                              "published; publishing the new %1 from its start")
            .arg(status.path)
            .arg(status.offset)
            .arg(status.setAside > 0 ? QStringLiteral(" (and %1 set aside)").arg(status.setAside) : QString());
    case SpoolStatus::Kind::OffsetFileFailing:
        return QStringLiteral("cannot write %1: %2; records delivered may be published again after a restart")
            .arg(status.path, status.detail);
    }
    return {};
}

QString recordName(const BrokerStatus &status)
{
    // A record without an id is named by its byte offset in the report.
    return status.recordId.isEmpty() ? QStringLiteral("at byte %1 of the report").arg(status.offset) : status.recordId;
}

} // namespace

QString brokerStatusWords(const MqttSettings &settings, const BrokerStatus &status)
{
    const QString url = mqttUrl(settings);
    switch (status.kind) {
    case BrokerStatus::Kind::Away:
        return QStringLiteral("MQTT broker %1: %2; the records wait in the report until it is back")
            .arg(url, awayWords(settings, status));
    case BrokerStatus::Kind::Back:
        return QStringLiteral("MQTT broker %1 is back").arg(url);
    case BrokerStatus::Kind::RecordRefused:
        return QStringLiteral("MQTT broker %1 refused the record %2 on %3: %4 (reason 0x%5); it waits in the "
                              "report and is offered again later")
            .arg(url, recordName(status), status.topic, status.detail)
            .arg(status.code, 2, 16, QLatin1Char('0'));
    case BrokerStatus::Kind::RecordNotSent:
        return QStringLiteral("cannot publish the record %1 on %2: %3; it waits in the report and is offered again "
                              "later")
            .arg(recordName(status), status.topic, status.detail);
    case BrokerStatus::Kind::StateRefused:
        return QStringLiteral("MQTT broker %1 refused a state: %2").arg(url, status.detail);
    case BrokerStatus::Kind::Spool:
        return spoolWords(status.spool);
    }
    return {};
}

QString publisherProblemWords(const PublisherProblem &problem)
{
    switch (problem.kind) {
    case PublisherProblem::Kind::None:
        return {};
    case PublisherProblem::Kind::NoClient:
        return QStringLiteral("cannot make an MQTT client: %1").arg(problem.detail);
    case PublisherProblem::Kind::AlreadyStarted:
        return QStringLiteral("the MQTT publisher was started already");
    case PublisherProblem::Kind::BadTopicPrefix:
        // The detail already is the whole message here.
        return problem.detail;
    case PublisherProblem::Kind::CaFileUnreadable:
        return QStringLiteral("cannot read the CA file %1").arg(problem.path);
    case PublisherProblem::Kind::CaFileUnusable:
        return QStringLiteral("cannot use the CA file %1: %2").arg(problem.path, problem.detail);
    case PublisherProblem::Kind::UserNotUtf8:
        return QStringLiteral("the MQTT user name is not valid UTF-8");
    case PublisherProblem::Kind::Spool:
        // Leaves the first switch so that the second one describes the spool's problem.
        break;
    }
    const SpoolProblem &spool = problem.spool;
    switch (spool.kind) {
    case SpoolProblem::Kind::None:
        return {};
    case SpoolProblem::Kind::NoReportFile:
        return QStringLiteral("publishing to MQTT needs a report file to keep the records in");
    case SpoolProblem::Kind::ReportUnreadable:
        return QStringLiteral("cannot read the report %1: %2").arg(spool.path, spool.detail);
    case SpoolProblem::Kind::OffsetCorrupt:
        return QStringLiteral("%1 holds no offset; remove it to publish only new records, or write 0 into it to "
                              "publish the whole report")
            .arg(spool.path);
    case SpoolProblem::Kind::OffsetUnreadable:
        return QStringLiteral("cannot read %1: %2").arg(spool.path, spool.detail);
    case SpoolProblem::Kind::SetAsideCorrupt:
        return QStringLiteral("%1 holds no list of offsets; remove it to give up the records set aside")
            .arg(spool.path);
    case SpoolProblem::Kind::OffsetUnwritable:
        return QStringLiteral("cannot write %1").arg(spool.path);
    }
    return {};
}

QString undeliveredWords(const MqttSettings &settings, qsizetype records, int waitSeconds)
{
    // Number agrees throughout: 1 gives "1 record ... it waits", and 3 gives "3 records ... they
    // wait".
    return QStringLiteral("MQTT broker %1: %2 not acknowledged within %3 s; %4 in the report for the next run "
                          "with --mqtt")
        .arg(mqttUrl(settings), records == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(records))
        .arg(waitSeconds)
        .arg(records == 1 ? QStringLiteral("it waits") : QStringLiteral("they wait"));
}

} // namespace quarnel
