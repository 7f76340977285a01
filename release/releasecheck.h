#pragma once

// Whether a firmware file is a release we trust: signed with minisign by one
// of the keys a station trusts, or one of the builds whose SHA-256 it pins.
//
// The checks take the firmware's bytes as the caller read them, once: the
// bytes checked are the bytes flashed, and no file is opened again behind
// the caller's back. Only small files are read here: signatures and keys.
//
// Nothing here is worded for people. A refusal is a ReleaseRefusal with the
// data to say which file, which line, which key; the programs word it.
//
//   ReleaseCheck check;
//   for (const QString &key : keyArguments) {           // --require-signature
//       Parsed<MinisignPublicKey> parsed = readMinisignPublicKey(key);
//       if (!parsed.value) ... refuse the option: parsed.refusal
//       check.keys.append(*parsed.value);
//   }
//   for (const QString &hex : hashArguments) {          // --firmware-sha256
//       std::optional<QByteArray> pin = parseSha256Hex(hex);
//       if (!pin) ... refuse the option
//       check.pinnedSha256.append(*pin);
//   }
//   ... read the firmware once into bytes ...
//   ReleaseVerdict verdict = checkRelease(bytes, signaturePathFor(firmware, signatureArgument), check);
//   if (!verdict.ok()) ... refuse the firmware: verdict.refusal->reason

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>

namespace quarnel {

/// The largest key file or signature file read. Real ones are a few hundred
/// bytes; a trusted comment can therefore be a few kilobytes at most.
inline constexpr qsizetype MaxMinisignFileSize = 4096;
/// The longest "untrusted comment: ..." line, without its line end.
inline constexpr qsizetype MaxUntrustedCommentLine = 1024;

/// Why a key, a signature or a firmware file was refused.
enum class ReleaseRefusal {
    // The signature file.
    NoSignatureFile, ///< nothing at its path
    UnreadableSignature, ///< it could not be opened or read: Refusal::error
    SignatureNotAFile, ///< a folder, FIFO, device...
    OversizedSignature, ///< longer than MaxMinisignFileSize
    TruncatedSignature, ///< it ends before its last line is whole: Refusal::line
    MalformedSignature, ///< not a minisign signature: Refusal::line
    UnsupportedAlgorithm, ///< a signature neither "Ed" nor "ED": Refusal::detail, its two bytes in hex
    // A public key, a file or the key itself.
    NoKeyFile,
    UnreadableKey, ///< Refusal::error
    KeyNotAFile,
    OversizedKey,
    MalformedKey, ///< Refusal::line (1 for a key given as itself)
    UnsupportedKeyAlgorithm, ///< not an Ed25519 key: Refusal::detail, its two bytes in hex
    // The firmware.
    UnknownKey, ///< signed by a key not trusted: ReleaseVerdict::keyId is the signature's
    BadSignature, ///< the file is not what was signed: ReleaseVerdict::keyId is the key's
    BadTrustedComment, ///< the trusted comment was changed after signing: keyId as above
    HashNotPinned, ///< its SHA-256 (ReleaseVerdict::sha256) is none of the pinned ones
    CryptoUnavailable, ///< libsodium could not be initialised
};

/// A refusal and the data to say which.
struct Refusal {
    ReleaseRefusal reason = ReleaseRefusal::MalformedSignature;
    int line = 0; ///< Truncated and Malformed: the line at fault, 1 for the first
    int error = 0; ///< Unreadable: the errno
    QString detail; ///< Unsupported algorithms: the two bytes found, in hex ("4578")
};

/// A value parsed or read, or why not.
template <typename T> struct Parsed {
    std::optional<T> value;
    Refusal refusal; ///< when value is empty
};

/// A key's id: 8 bytes in the order the key and the signature hold them.
using MinisignKeyId = std::array<std::uint8_t, 8>;

/// The id as minisign prints it: the 8 bytes read as a little-endian number,
/// in uppercase hex without leading zeros ("DC25FD7C9B29A50" for the bytes
/// 50 9A B2 C9 D7 5F C2 0D), so up to 16 digits.
QString minisignKeyIdText(const MinisignKeyId &id);

/// An Ed25519 public key in minisign's form.
struct MinisignPublicKey {
    MinisignKeyId keyId{};
    std::array<std::uint8_t, 32> key{};
};

/// A minisign signature file, parsed.
struct MinisignSignature {
    enum class Algorithm {
        Legacy, ///< "Ed": the signature is over the file itself
        Prehashed, ///< "ED": over the file's BLAKE2b-512; minisign's default
    };
    Algorithm algorithm = Algorithm::Prehashed;
    MinisignKeyId keyId{};
    std::array<std::uint8_t, 64> signature{};
    QByteArray trustedComment; ///< as signed, without "trusted comment: " and the line end
    std::array<std::uint8_t, 64> globalSignature{}; ///< over signature and trustedComment
};

/// A public key as `minisign -P` takes it: the 56 characters of base64 of
/// "Ed", the key id and the key, nothing around them.
Parsed<MinisignPublicKey> parseMinisignPublicKey(QByteArrayView base64);
/// A public key file as `minisign -G` writes it: an "untrusted comment: "
/// line, then the key's line. Lines end in LF or CR LF, the last may lack
/// its end; nothing may follow.
Parsed<MinisignPublicKey> parseMinisignPublicKeyFile(QByteArrayView content);
/// keyOrPath is the key itself when it is one (parseMinisignPublicKey), and
/// otherwise the path of a public key file, read with readBoundedFile().
Parsed<MinisignPublicKey> readMinisignPublicKey(const QString &keyOrPath);

/// A signature file as `minisign -S` writes it: "untrusted comment: ...",
/// the signature's base64, "trusted comment: ...", the global signature's
/// base64. Line ends as for a key file. A comment may hold any byte but NUL,
/// CR and LF: a trusted comment is the signer's text and may hold terminal
/// controls, which whoever shows it must make harmless.
Parsed<MinisignSignature> parseMinisignSignature(QByteArrayView content);
/// The signature file at path, read with readBoundedFile() and parsed.
Parsed<MinisignSignature> readMinisignSignature(const QString &path);

/// The signature path: the one named, or the firmware's with ".minisig" added.
QString signaturePathFor(const QString &firmwarePath, const QString &namedSignature = {});

/// "--firmware-sha256 HEX": 64 hex digits of either case, nothing else.
/// The 32 bytes, or nothing when text is not such a value.
std::optional<QByteArray> parseSha256Hex(QStringView text);

/// What a firmware file must be. A check with neither keys nor pins takes
/// every file; with both, the file must pass both.
struct ReleaseCheck {
    QList<MinisignPublicKey> keys; ///< a signature by any one of them is required
    QList<QByteArray> pinnedSha256; ///< the file's SHA-256 must be one of these (parseSha256Hex)

    bool signatureRequired() const { return !keys.isEmpty(); }
};

/// What the check found.
struct ReleaseVerdict {
    std::optional<Refusal> refusal; ///< empty when the file passed
    QString keyId; ///< the signer's (minisignKeyIdText), also on refusals naming a key
    QString trustedComment; ///< the signed comment, from UTF-8; only when its signature verified
    /// The form that verified, as the signature names it: "ED" (over the
    /// file's BLAKE2b-512) or "Ed" (over the file, the older form); only
    /// when its signature verified.
    QString algorithm;
    QString sha256; ///< the file's, 64 lowercase hex digits (checkRelease only)

    bool ok() const { return !refusal.has_value(); }
};

/// Verifies signature over file with the trusted key whose id it names:
/// the signature over the file (or its BLAKE2b-512 for "ED"), then the
/// global signature over the signature and the trusted comment.
ReleaseVerdict verifyMinisign(const QByteArray &file, const MinisignSignature &signature,
                              const QList<MinisignPublicKey> &keys);

/// Checks file against check: when keys are required, reads the signature
/// at signaturePath (only then) and verifies it; when hashes are pinned,
/// looks its SHA-256 up among them. The first refusal is returned.
ReleaseVerdict checkRelease(const QByteArray &file, const QString &signaturePath, const ReleaseCheck &check);

} // namespace quarnel
