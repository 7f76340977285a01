#include "support/instancelock.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

QString instanceRefusedText()
{
    return QStringLiteral("Enable only 1 copy of sensor program at a time");
}

namespace {

QString runtimeDirectory()
{
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty())
        return QFile::decodeName(xdg);
    return QStringLiteral("/tmp/tulvane-%1").arg(::getuid());
}

// The fallback folder lives in a shared /tmp: it must be ours, a real
// folder, and closed to others.
bool ensurePrivateDirectory(const QByteArray &dir, QString &error)
{
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
        error = QStringLiteral("cannot create %1: %2").arg(QFile::decodeName(dir), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat info {};
    if (::lstat(dir.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()
        || (info.st_mode & 0077) != 0) {
        error = QStringLiteral("%1 is not a private folder of this user").arg(QFile::decodeName(dir));
        return false;
    }
    return true;
}

} // namespace

QString InstanceLock::lockPath()
{
    return runtimeDirectory() + QLatin1Char('/') + QLatin1String(InstanceLockName);
}

InstanceLock::Result InstanceLock::acquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    if (qgetenv("XDG_RUNTIME_DIR").isEmpty()
        && !ensurePrivateDirectory(QFile::encodeName(runtimeDirectory()), m_error))
        return Result::Failed;

    const QByteArray path = QFile::encodeName(lockPath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        ::close(fd);
        if (reason == EWOULDBLOCK)
            return Result::Taken;
        m_error = QStringLiteral("cannot lock %1: %2").arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(reason)));
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Acquired;
}

InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace quarnel
