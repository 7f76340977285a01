/*
 * Computes the firmware's SHA-256 first and keeps it on every verdict that checkRelease returns.
 * The minisign signature is read and verified only when keys are given. The pin lookup runs last,
 * so a signature refusal is returned before any hash refusal.
 */
#include "release/releasecheck.h"

#include <QCryptographicHash>

namespace quarnel {

QString signaturePathFor(const QString &firmwarePath, const QString &namedSignature)
{
    if (!namedSignature.isEmpty())
        return namedSignature;
    return firmwarePath + QStringLiteral(".minisig");
}

std::optional<QByteArray> parseSha256Hex(QStringView text)
{
    if (text.size() != 64)
        return std::nullopt;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F')))
            return std::nullopt;
    }
    // The digits are checked first because QByteArray::fromHex would skip other characters; here
    // it always yields 32 bytes.
    return QByteArray::fromHex(text.toLatin1());
}

ReleaseVerdict checkRelease(const QByteArray &file, const QString &signaturePath, const ReleaseCheck &check)
{
    const QByteArray digest = QCryptographicHash::hash(file, QCryptographicHash::Sha256);
    ReleaseVerdict verdict;
    verdict.sha256 = QString::fromLatin1(digest.toHex());

    if (check.signatureRequired()) {
        const Parsed<MinisignSignature> signature = readMinisignSignature(signaturePath);
        if (!signature.value) {
            verdict.refusal = signature.refusal;
            return verdict;
        }
        ReleaseVerdict verified = verifyMinisign(file, *signature.value, check.keys);
        // verifyMinisign does not set sha256, so the digest computed above is copied onto its
        // verdict.
        verified.sha256 = verdict.sha256;
        if (!verified.ok())
            return verified;
        verdict = verified;
    }
    // Pins are compared as raw 32-byte values, so they must come from parseSha256Hex, not hex
    // text.
    if (!check.pinnedSha256.isEmpty() && !check.pinnedSha256.contains(digest))
        verdict.refusal = Refusal{.reason = ReleaseRefusal::HashNotPinned, .line = 0, .error = 0, .detail = {}};
    return verdict;
}

} // namespace quarnel
