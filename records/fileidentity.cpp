/*
 * Turns stat or fstat results into a device and inode pair; any failure to look at the file yields
 * a default identity, which valid() reports as false.
 */
#include "records/fileidentity.h"

#include <QFile>

#include <sys/stat.h>

namespace quarnel {

FileIdentity FileIdentity::of(const struct stat &status)
{
    return FileIdentity{.device = quint64(status.st_dev), .inode = quint64(status.st_ino)};
}

FileIdentity FileIdentity::of(const QString &path)
{
    struct stat status { };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return of(status);
}

FileIdentity FileIdentity::ofOpen(int descriptor)
{
    struct stat status { };
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0)
        return {};
    return of(status);
}

} // namespace quarnel
