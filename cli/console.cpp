#include "cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace quarnel {

Console::Console(std::FILE *out, std::FILE *err)
    : m_out(out)
    , m_err(err)
    , m_interactive(::isatty(::fileno(err)) == 1)
{
    m_clock.start();
}

int Console::width() const
{
    winsize size{};
    if (::ioctl(::fileno(m_err), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 80;
}

void Console::write(std::FILE *stream, const QByteArray &bytes)
{
    bool &lost = stream == m_out ? m_outLost : m_errLost;
    if (std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream) != std::size_t(bytes.size())
        || std::fflush(stream) != 0 || std::ferror(stream)) {
        lost = true;
        std::clearerr(stream);
    }
}

void Console::verdict(const QString &line) { write(m_verdictToErr ? m_err : m_out, line.toLocal8Bit() + '\n'); }

void Console::info(const QString &line)
{
    if (m_verbosity != Verbosity::Quiet)
        write(m_err, line.toLocal8Bit() + '\n');
}

void Console::verbose(const QString &line)
{
    if (m_verbosity != Verbosity::Verbose)
        return;
    const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
    write(m_err, QStringLiteral("%1 s  %2\n").arg(seconds, 8, 'f', 3).arg(line).toLocal8Bit());
}

void Console::error(const QString &line) { write(m_err, line.toLocal8Bit() + '\n'); }

void Console::progress(const QString &text)
{
    if (m_verbosity != Verbosity::Quiet)
        write(m_err, text.toLocal8Bit());
}

void Console::data(const QByteArray &text) { write(m_out, text); }

QString Console::lostStreams() const
{
    if (m_outLost && m_errLost)
        return QStringLiteral("standard output and standard error");
    return m_outLost ? QStringLiteral("standard output") : QStringLiteral("standard error");
}

void Console::finish()
{
    if (std::fflush(m_out) != 0 || std::ferror(m_out))
        m_outLost = true;
    if (std::fflush(m_err) != 0 || std::ferror(m_err))
        m_errLost = true;
}

} // namespace quarnel
