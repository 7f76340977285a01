#include "support/instancelock.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quarnel {

QString instanceRefusedText() { return QStringLiteral("Enable only 1 copy of sensor program at a time"); }

namespace {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

} // namespace

QString InstanceLock::lockDescription()
{
    return QStringLiteral("abstract UNIX socket @%1").arg(QLatin1String(InstanceLockName));
}

InstanceLock::Result InstanceLock::acquire()
{
    if (m_fd >= 0)
        return Result::Acquired;
    m_error.clear();

    // Close-on-exec: a child the program starts must not keep the name
    // taken after the program itself is gone.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_error = QStringLiteral("cannot make the %1: %2").arg(lockDescription(), systemError(errno));
        return Result::Failed;
    }

    // The abstract address is sun_path's leading NUL and the name's bytes,
    // and its length says where it ends: no terminating NUL, no padding.
    // The sibling program must pass the very same bytes and length.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    constexpr std::size_t nameLength = sizeof(InstanceLockName) - 1;
    static_assert(1 + nameLength <= sizeof(address.sun_path));
    std::memcpy(address.sun_path + 1, InstanceLockName, nameLength);
    const auto addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + nameLength);

    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), addressLength) != 0) {
        const int reason = errno;
        ::close(fd);
        if (reason == EADDRINUSE)
            return Result::Taken;
        m_error = QStringLiteral("cannot bind the %1: %2").arg(lockDescription(), systemError(reason));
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
