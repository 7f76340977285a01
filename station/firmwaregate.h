#pragma once

// The firmware gate: the file read once, loaded and hashed once, and judged
// before any lock is taken or any frame sent. What is checked, hashed and
// flashed are the same bytes. Each reason to refuse is a value; the words
// for it are the program's.

#include "image/flashimage.h"
#include "image/hexloader.h"
#include "release/releasecheck.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace quarnel {

/// Why a file is not flashed.
enum class FirmwareRefusal {
    Unreadable, ///< it could not be read (Firmware::readError says why)
    TooLarge, ///< larger than any firmware for this device
    NotARelease, ///< not signed by a trusted key, or not a pinned build (GateVerdict::release says which)
    Incomplete, ///< it did not load completely; nothing overrides this
    NoEndOfFile, ///< no end-of-file record: a file cut short looks just like this
    DataAfterEnd, ///< data follows the end-of-file record
    NoUpdateData, ///< no data in the pages an update writes
};

/// Whether force lets a file with this refusal be flashed anyway.
bool forceOverrides(FirmwareRefusal refusal);

/// A firmware file as read, loaded and hashed.
struct Firmware {
    QString path;
    QByteArray contents; ///< every byte of it, read once
    std::unique_ptr<FlashImage> image = std::make_unique<FlashImage>();
    LoadResult loaded;
    QString sha256; ///< of contents, hex
    QString readError; ///< the system's reason, for Unreadable
    bool read = false; ///< contents hold the whole file
};

/// No firmware for this device comes near this; a larger file is a mistake.
inline constexpr qint64 MaxFirmwareFileSize = 64 * 1024 * 1024;

/// Reads path whole (from a pipe or FIFO too: until a read returns
/// nothing), loads it for geometry, with the lines after the end-of-file
/// record read too, never stored, and hashes what was read.
Firmware readFirmware(const QString &path, const DeviceGeometry &geometry = SensorGeometry);

/// What the gate asks of a file beyond loading completely.
struct GatePolicy {
    /// Flash a file that looks cut short or empty anyway.
    bool force = false;
    /// The keys one of which must have signed it, the hashes one of which
    /// it must have; nothing overrides these.
    ReleaseCheck release;
    /// Where its signature is, when one is required.
    QString signaturePath;
};

/// The gate's judgement of a file.
struct GateVerdict {
    /// What stops it, in the order checked; empty when it passes.
    QList<FirmwareRefusal> refusals;
    /// What speaks against it but force let pass.
    QList<FirmwareRefusal> overridden;
    /// What the release check found, when one was asked for: the signer and
    /// its trusted comment, or why not.
    std::optional<ReleaseVerdict> release;
    QString signaturePath; ///< the signature it was checked against

    bool passes() const { return refusals.isEmpty(); }
};

GateVerdict judgeFirmware(const Firmware &firmware, const GatePolicy &policy);

} // namespace quarnel
