#include "release/boundedfile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

namespace {

/// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

BoundedFile refused(FileProblem problem, int error = 0) { return {.problem = problem, .content = {}, .error = error}; }

} // namespace

BoundedFile readBoundedFile(const QString &path, qsizetype maxSize)
{
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty())
        return refused(FileProblem::Missing);
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const Descriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return refused(FileProblem::Missing);
        return refused(FileProblem::Unreadable, error);
    }
    struct stat status { };
    if (::fstat(fd.get(), &status) != 0)
        return refused(FileProblem::Unreadable, errno);
    if (!S_ISREG(status.st_mode))
        return refused(FileProblem::NotAFile);
    if (status.st_size > maxSize)
        return refused(FileProblem::Oversized);

    // The size may change while it is read: read to the end, one byte past
    // the bound at most.
    QByteArray content(maxSize + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + filled, std::size_t(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refused(FileProblem::Unreadable, errno);
        if (n == 0)
            break;
        filled += qsizetype(n);
    }
    if (filled > maxSize)
        return refused(FileProblem::Oversized);
    content.truncate(filled);
    return {.problem = std::nullopt, .content = content, .error = 0};
}

} // namespace quarnel
