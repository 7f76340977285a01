/*
 * Finds and reads a secret file. secretFilePath() maps a bare name into systemd's credentials
 * directory when that is set. readSecretFile() opens the result without waiting, runs its checks
 * on the open descriptor in order and stops at the first problem, then reads at most limit + 1
 * bytes.
 */
#include "support/secretfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

QString secretFilePath(const QString &option)
{
    const QByteArray directory = qgetenv("CREDENTIALS_DIRECTORY");
    if (!directory.isEmpty() && !option.isEmpty() && !option.contains(u'/'))
        return QFile::decodeName(directory) + u'/' + option;
    return option;
}

SecretFile readSecretFile(const QString &option, qint64 limit)
{
    SecretFile secret;
    secret.path = secretFilePath(option);
    // Without O_NONBLOCK a FIFO would hold the open until someone writes;
    // what is not a plain file is refused before anything is read.
    const int fd = ::open(QFile::encodeName(secret.path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        secret.problem = SecretFile::Problem::CannotOpen;
        secret.error = QString::fromLocal8Bit(std::strerror(errno));
        return secret;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        secret.problem = SecretFile::Problem::CannotOpen;
        secret.error = file.errorString();
        return secret;
    }
    struct stat status { };
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        secret.problem = SecretFile::Problem::NotAFile;
        return secret;
    }
    // A file of at most one byte that is blank once trimmed is taken as empty before the mode
    // checks, so a lone line end passes whatever its permissions.
    if (status.st_size <= 1 && file.peek(2).trimmed().isEmpty())
        return secret;
    if (status.st_mode & (S_IRGRP | S_IROTH)) {
        secret.problem = SecretFile::Problem::ReadableByOthers;
        return secret;
    }
    if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        secret.problem = SecretFile::Problem::WritableByOthers;
        return secret;
    }
    // Reading one byte past the limit makes a longer file show up as TooLarge instead of being cut
    // short without notice.
    secret.contents = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) {
        secret.contents.clear();
        secret.problem = SecretFile::Problem::CannotOpen;
        secret.error = file.errorString();
    } else if (secret.contents.size() > limit) {
        secret.contents.clear();
        secret.problem = SecretFile::Problem::TooLarge;
    }
    return secret;
}

} // namespace quarnel
