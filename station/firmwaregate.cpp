/*
 * Reads a firmware file whole in chunks of 64 KiB, caps it at MaxFirmwareFileSize, hashes it, and
 * loads it as hex from the bytes held in memory. judgeFirmware then turns this into a verdict: it
 * runs a release check when one is configured, maps each file risk to a refusal, and moves only
 * the risks that force may override into overridden.
 */
#include "station/firmwaregate.h"

#include "records/record.h"

#include <QBuffer>
#include <QFile>

namespace quarnel {

// Only the three refusals for files that look cut short or empty can be overridden by force. Every
// other refusal blocks the file even with force.
bool forceOverrides(FirmwareRefusal refusal)
{
    switch (refusal) {
    case FirmwareRefusal::NoEndOfFile:
    case FirmwareRefusal::DataAfterEnd:
    case FirmwareRefusal::NoUpdateData:
        return true;
    case FirmwareRefusal::Unreadable:
    case FirmwareRefusal::TooLarge:
    case FirmwareRefusal::NotARelease:
    case FirmwareRefusal::Incomplete:
        break;
    }
    return false;
}

Firmware readFirmware(const QString &path, const DeviceGeometry &geometry)
{
    Firmware firmware;
    firmware.path = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        firmware.readError = file.errorString();
        return firmware;
    }
    while (true) {
        const QByteArray chunk = file.read(1 << 16);
        if (chunk.isEmpty())
            break;
        firmware.contents += chunk;
        // Stops as soon as the total passes the cap, for example at 64 MiB plus one byte. read
        // stays false and readError stays empty, which judgeFirmware reports as TooLarge.
        if (firmware.contents.size() > MaxFirmwareFileSize)
            return firmware;
    }
    // An error after a partial read leaves read false, so the part already read is never hashed or
    // loaded.
    if (file.error() != QFileDevice::NoError) {
        firmware.readError = file.errorString();
        return firmware;
    }
    firmware.read = true;
    firmware.sha256 = fileSha256(firmware.contents);
    QBuffer buffer(&firmware.contents);
    buffer.open(QIODevice::ReadOnly);
    // Lines after the end-of-file record are read too, never stored: data
    // there means the file is not what it seems.
    firmware.loaded = loadHex(buffer, *firmware.image, LoadOptions{.scanAfterEnd = true, .geometry = geometry});
    return firmware;
}

GateVerdict judgeFirmware(const Firmware &firmware, const GatePolicy &policy)
{
    GateVerdict verdict;
    if (!firmware.read) {
        // An empty readError can only come from the size cap, so it means TooLarge.
        verdict.refusals.append(firmware.readError.isEmpty() ? FirmwareRefusal::TooLarge : FirmwareRefusal::Unreadable);
        return verdict;
    }
    // The bytes read are the bytes checked, loaded and flashed.
    if (policy.release.signatureRequired() || !policy.release.pinnedSha256.isEmpty()) {
        verdict.signaturePath = policy.signaturePath;
        verdict.release = checkRelease(firmware.contents, policy.signaturePath, policy.release);
        if (!verdict.release->ok())
            verdict.refusals.append(FirmwareRefusal::NotARelease);
    }
    for (const FileRisk risk : fileRisks(firmware.loaded)) {
        // Incomplete is the starting value, and every FileRisk case overwrites it.
        FirmwareRefusal refusal = FirmwareRefusal::Incomplete;
        switch (risk) {
        case FileRisk::Incomplete:
            refusal = FirmwareRefusal::Incomplete;
            break;
        case FileRisk::NoEndOfFile:
            refusal = FirmwareRefusal::NoEndOfFile;
            break;
        case FileRisk::DataAfterEnd:
            refusal = FirmwareRefusal::DataAfterEnd;
            break;
        case FileRisk::NoUpdateData:
            refusal = FirmwareRefusal::NoUpdateData;
            break;
        }
        // Without force, or for a refusal that force cannot override, the risk becomes a refusal
        // in the order the risks were listed.
        if (policy.force && forceOverrides(refusal))
            verdict.overridden.append(refusal);
        else
            verdict.refusals.append(refusal);
    }
    return verdict;
}

} // namespace quarnel
