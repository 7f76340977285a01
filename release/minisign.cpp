// minisign's public key and signature files, and the verification of a
// signature with libsodium.

#include "release/boundedfile.h"
#include "release/releasecheck.h"

#include <sodium.h>

#include <cstring>

namespace quarnel {

namespace {

constexpr QByteArrayView UntrustedPrefix = "untrusted comment: ";
constexpr QByteArrayView TrustedPrefix = "trusted comment: ";

// What the base64 lines decode to, and their length in characters.
constexpr qsizetype KeyBytes = 2 + 8 + 32;
constexpr qsizetype SignatureBytes = 2 + 8 + 64;
constexpr qsizetype GlobalSignatureBytes = 64;
// Padded base64 length: bytes are rounded up to whole groups of three, each written as four
// characters, so 42 key bytes give 56 characters, 74 signature bytes give 100 and 64
// global-signature bytes give 88.
constexpr qsizetype base64Length(qsizetype bytes) { return (bytes + 2) / 3 * 4; }

// These asserts tie the 32- and 64-byte arrays used by bytesAt and the verify calls to libsodium's
// own sizes, so no byte is dropped or read past.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
// The digest array in verifyMinisign is BYTES_MAX long, so this makes the prehashed form a
// 64-byte, BLAKE2b-512 digest.
static_assert(crypto_generichash_BYTES_MAX == 64);

// Line, errno and detail default to 0, 0 and empty; only the callers that have one pass it.
Refusal refusal(ReleaseRefusal reason, int line = 0, int error = 0, const QString &detail = {})
{
    return {.reason = reason, .line = line, .error = error, .detail = detail};
}

template <typename T> Parsed<T> refused(const Refusal &why) { return {.value = std::nullopt, .refusal = why}; }

template <typename T> Parsed<T> parsed(const T &value) { return {.value = value, .refusal = {}}; }

/// The two bytes that name an algorithm, for a refusal.
QString algorithmText(const QByteArray &decoded) { return QString::fromLatin1(decoded.first(2).toHex().toUpper()); }

/// The lines of a small file, up to the first that is malformed. Each ends
/// in LF or CR LF, the last may lack its end. A CR elsewhere, a NUL anywhere
/// or a line past the expected ones is malformed.
struct Lines {
    // Views into the content given to splitLines: they are only valid while that buffer lives,
    // which is why the parsers copy out the trusted comment.
    QList<QByteArrayView> lines;
    bool lastEnded = false; ///< the last line has its line end
    // Lines before badLine are all kept in lines, so lines.size() is badLine - 1 whenever badLine
    // is set.
    int badLine = 0; ///< when not 0, the malformed line that follows lines
};

Lines splitLines(QByteArrayView content, int expected)
{
    Lines result;
    qsizetype start = 0;
    while (start < content.size()) {
        // Line numbers are 1-based, as in Refusal::line.
        const int number = int(result.lines.size()) + 1;
        const qsizetype newline = content.indexOf('\n', start);
        const qsizetype end = newline < 0 ? content.size() : newline;
        qsizetype textEnd = end;
        // Only a CR right before an LF is taken as part of the line end; a CR ending an unended
        // last line stays in the text and makes that line malformed.
        if (newline >= 0 && textEnd > start && content.at(textEnd - 1) == '\r')
            --textEnd;
        const QByteArrayView line = content.sliced(start, textEnd - start);
        // A line beyond expected is malformed even when empty: with expected 2, "a\nb\n\n" sets
        // badLine 3. A final LF alone starts no line, since the loop stops at the end of content.
        if (number > expected || line.contains('\r') || line.contains('\0')) {
            result.badLine = number;
            return result;
        }
        result.lines.append(line);
        result.lastEnded = newline >= 0;
        // Without an LF, start becomes size + 1 and the loop ends; empty content yields no lines,
        // lastEnded false and badLine 0.
        start = end + 1;
    }
    return result;
}

/// base64 that decodes to exactly size bytes and is written the one way
/// minisign writes it (padded, no spaces): the bytes, or nothing.
std::optional<QByteArray> decodeExactly(QByteArrayView text, qsizetype size)
{
    // The length is checked first, so text of the wrong length is refused without decoding.
    if (text.size() != base64Length(size))
        return std::nullopt;
    const QByteArray encoded = text.toByteArray();
    const auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Re-encoding the bytes and comparing them with the text accepts only the canonical padded
    // form; any other spelling that Qt would decode to the same bytes is refused.
    if (!decoded || decoded.decoded.size() != size || decoded.decoded.toBase64() != encoded)
        return std::nullopt;
    return decoded.decoded;
}

// Copies N bytes from offset without a bounds check. Each caller passes decoded bytes whose size
// decodeExactly already fixed: 10 + 32 = 42, 10 + 64 = 74 and 0 + 64 = 64.
template <std::size_t N> std::array<std::uint8_t, N> bytesAt(const QByteArray &data, qsizetype offset)
{
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), data.constData() + offset, N);
    return out;
}

/// Whether the line at index is the file's last, without its line end, and
/// could have been whole had the file gone on: the file was cut off there.
/// whole is the line's start when it is a comment line, else empty.
bool cutOff(const Lines &lines, qsizetype index, qsizetype wholeLength, QByteArrayView whole = {})
{
    // Only the file's last line, and only when it has no line end, can be a truncation; any other
    // bad line is malformed.
    if (index != lines.lines.size() - 1 || lines.lastEnded)
        return false;
    const QByteArrayView line = lines.lines.at(index);
    // For example, an unended last line "trusted comm" is 12 characters, fewer than the prefix's
    // 17, and starts the prefix, so it counts as cut off; "trusted x" does not. For a base64 line
    // whole is empty, so any shorter unended line counts, such as 60 of 100 characters.
    return line.size() < wholeLength && (whole.isEmpty() || whole.startsWith(line));
}

bool sodiumReady()
{
    // A function-local static is initialised once, so sodium_init runs at most once per process
    // and every later call reuses its result.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Refusal fromFileProblem(FileProblem problem, int error, bool key)
{
    // key selects the key-file reasons or the signature-file reasons; only Unreadable carries the
    // errno.
    switch (problem) {
    case FileProblem::Missing:
        return refusal(key ? ReleaseRefusal::NoKeyFile : ReleaseRefusal::NoSignatureFile);
    case FileProblem::Unreadable:
        return refusal(key ? ReleaseRefusal::UnreadableKey : ReleaseRefusal::UnreadableSignature, 0, error);
    case FileProblem::NotAFile:
        return refusal(key ? ReleaseRefusal::KeyNotAFile : ReleaseRefusal::SignatureNotAFile);
    case FileProblem::Oversized:
        break;
    }
    // Oversized, and any value outside the enumerators, ends up here.
    return refusal(key ? ReleaseRefusal::OversizedKey : ReleaseRefusal::OversizedSignature);
}

/// The key of a key line, or why not; line numbers the refusal.
Parsed<MinisignPublicKey> parseKeyLine(QByteArrayView base64, int line)
{
    const std::optional<QByteArray> decoded = decodeExactly(base64, KeyBytes);
    if (!decoded)
        return refused<MinisignPublicKey>(refusal(ReleaseRefusal::MalformedKey, line));
    // Keys accept only "Ed". "ED" names the prehashed form only in signatures, so a key starting
    // "ED" is refused as an unsupported key algorithm.
    if (!decoded->startsWith("Ed"))
        return refused<MinisignPublicKey>(
            refusal(ReleaseRefusal::UnsupportedKeyAlgorithm, line, 0, algorithmText(*decoded)));
    // The key id is decoded bytes 2 to 9 and the key is bytes 10 to 41, both kept in the order the
    // file holds them.
    return parsed(MinisignPublicKey{.keyId = bytesAt<8>(*decoded, 2), .key = bytesAt<32>(*decoded, 10)});
}

} // namespace

QString minisignKeyIdText(const MinisignKeyId &id)
{
    std::uint64_t number = 0;
    // Going from the last byte to the first leaves the first byte lowest: bytes 01 00 00 00 00 00
    // 00 00 give 1, printed "1", because QString::number drops leading zeros.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte)
        number = number << 8 | *byte;
    return QString::number(number, 16).toUpper();
}

Parsed<MinisignPublicKey> parseMinisignPublicKey(QByteArrayView base64) { return parseKeyLine(base64, 1); }

Parsed<MinisignPublicKey> parseMinisignPublicKeyFile(QByteArrayView content)
{
    // The size bound is checked before any splitting, even for content that was not read through
    // readBoundedFile.
    if (content.size() > MaxMinisignFileSize)
        return refused<MinisignPublicKey>(refusal(ReleaseRefusal::OversizedKey));
    // Expecting two lines makes any third line, even an empty one, set badLine.
    const Lines lines = splitLines(content, 2);
    const auto malformed
        = [](int line) { return refused<MinisignPublicKey>(refusal(ReleaseRefusal::MalformedKey, line)); };
    if (lines.lines.isEmpty() || !lines.lines.at(0).startsWith(UntrustedPrefix)
        || lines.lines.at(0).size() > MaxUntrustedCommentLine)
        return malformed(1);
    if (lines.lines.size() < 2)
        return malformed(2);
    Parsed<MinisignPublicKey> key = parseKeyLine(lines.lines.at(1), 2);
    // A malformed trailing line is reported only when the key itself parsed, so the key line's own
    // refusal, such as an unsupported algorithm, comes first.
    if (key.value && lines.badLine != 0)
        return malformed(lines.badLine);
    return key;
}

Parsed<MinisignPublicKey> readMinisignPublicKey(const QString &keyOrPath)
{
    // The argument is tried as a key before it is tried as a path, so a path that is itself a
    // valid key is taken as the key. When it fails, its refusal is dropped in favour of the
    // file's.
    Parsed<MinisignPublicKey> itself = parseMinisignPublicKey(keyOrPath.toLatin1());
    if (itself.value)
        return itself;
    const BoundedFile file = readBoundedFile(keyOrPath, MaxMinisignFileSize);
    if (file.problem)
        return refused<MinisignPublicKey>(fromFileProblem(*file.problem, file.error, true));
    return parseMinisignPublicKeyFile(file.content);
}

Parsed<MinisignSignature> parseMinisignSignature(QByteArrayView content)
{
    using R = ReleaseRefusal;
    if (content.size() > MaxMinisignFileSize)
        return refused<MinisignSignature>(refusal(R::OversizedSignature));
    // Four lines are expected, so a fifth line sets badLine 5.
    const Lines lines = splitLines(content, 4);
    const auto lineAt = [&](qsizetype index) -> std::optional<QByteArrayView> {
        if (index < lines.lines.size())
            return lines.lines.at(index);
        return std::nullopt;
    };
    // index is 0-based and is turned into a 1-based line number here.
    const auto malformed
        = [](qsizetype index) { return refused<MinisignSignature>(refusal(R::MalformedSignature, int(index) + 1)); };
    // A line that is not there: the file ended before it, or it was malformed.
    const auto missing = [&](qsizetype index) {
        // Splitting stopped at this line because it was malformed; otherwise the file simply ended
        // before it.
        if (lines.badLine == index + 1)
            return malformed(index);
        return refused<MinisignSignature>(refusal(R::TruncatedSignature, int(index) + 1));
    };

    const std::optional<QByteArrayView> untrusted = lineAt(0);
    if (!untrusted)
        return missing(0);
    if (!untrusted->startsWith(UntrustedPrefix) || untrusted->size() > MaxUntrustedCommentLine)
        return cutOff(lines, 0, UntrustedPrefix.size(), UntrustedPrefix) ? missing(0) : malformed(0);

    const std::optional<QByteArrayView> signatureLine = lineAt(1);
    if (!signatureLine)
        return missing(1);
    const std::optional<QByteArray> signature = decodeExactly(*signatureLine, SignatureBytes);
    if (!signature)
        return cutOff(lines, 1, base64Length(SignatureBytes)) ? missing(1) : malformed(1);

    MinisignSignature result;
    if (signature->startsWith("ED"))
        result.algorithm = MinisignSignature::Algorithm::Prehashed;
    else if (signature->startsWith("Ed"))
        result.algorithm = MinisignSignature::Algorithm::Legacy;
    else
        return refused<MinisignSignature>(refusal(R::UnsupportedAlgorithm, 2, 0, algorithmText(*signature)));
    // Key id is bytes 2 to 9 and the signature is bytes 10 to 73 of the 74 decoded.
    result.keyId = bytesAt<8>(*signature, 2);
    result.signature = bytesAt<64>(*signature, 10);

    const std::optional<QByteArrayView> trusted = lineAt(2);
    if (!trusted)
        return missing(2);
    // Apart from the file's size bound, the trusted comment line has no length limit.
    if (!trusted->startsWith(TrustedPrefix))
        return cutOff(lines, 2, TrustedPrefix.size(), TrustedPrefix) ? missing(2) : malformed(2);
    // The bytes after the prefix, without the line end, are exactly what the global signature
    // covers.
    result.trustedComment = trusted->sliced(TrustedPrefix.size()).toByteArray();

    const std::optional<QByteArrayView> globalLine = lineAt(3);
    if (!globalLine)
        return missing(3);
    const std::optional<QByteArray> global = decodeExactly(*globalLine, GlobalSignatureBytes);
    if (!global)
        return cutOff(lines, 3, base64Length(GlobalSignatureBytes)) ? missing(3) : malformed(3);
    result.globalSignature = bytesAt<64>(*global, 0);
    if (lines.badLine != 0)
        return malformed(lines.badLine - 1);
    return parsed(result);
}

Parsed<MinisignSignature> readMinisignSignature(const QString &path)
{
    const BoundedFile file = readBoundedFile(path, MaxMinisignFileSize);
    if (file.problem)
        return refused<MinisignSignature>(fromFileProblem(*file.problem, file.error, false));
    return parseMinisignSignature(file.content);
}

ReleaseVerdict verifyMinisign(const QByteArray &file, const MinisignSignature &signature,
                              const QList<MinisignPublicKey> &keys)
{
    ReleaseVerdict verdict;
    // Without libsodium nothing is verified, and the verdict carries no key id.
    if (!sodiumReady()) {
        verdict.refusal = refusal(ReleaseRefusal::CryptoUnavailable);
        return verdict;
    }
    // The id is set from the signature before any key is tried, so every later refusal names it. A
    // matching key has the same id.
    verdict.keyId = minisignKeyIdText(signature.keyId);

    // What the first signature is over: the file, or its BLAKE2b-512.
    const auto *message = reinterpret_cast<const unsigned char *>(file.constData());
    unsigned long long messageSize = static_cast<unsigned long long>(file.size());
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // The prehashed form signs the unkeyed, 64-byte BLAKE2b-512 of the file, so message is pointed
    // at the digest. The digest stays in scope for every verify call below.
    if (signature.algorithm == MinisignSignature::Algorithm::Prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, digest.size());
        crypto_generichash_update(&state, message, messageSize);
        crypto_generichash_final(&state, digest.data(), digest.size());
        message = digest.data();
        messageSize = digest.size();
    }
    // The global signature is over the signature and the trusted comment.
    QByteArray signedComment(reinterpret_cast<const char *>(signature.signature.data()),
                             qsizetype(signature.signature.size()));
    // Signature bytes first, then the comment bytes, with nothing between them.
    signedComment += signature.trustedComment;

    // Two trusted keys may share an id; either may have signed.
    std::optional<ReleaseRefusal> found;
    // Keys with another id are skipped; when none matches, the loop ends with found empty and the
    // refusal is UnknownKey.
    for (const MinisignPublicKey &key : keys) {
        if (key.keyId != signature.keyId)
            continue;
        if (crypto_sign_verify_detached(signature.signature.data(), message, messageSize, key.key.data()) != 0) {
            // BadSignature is kept only when nothing was found before, so a BadTrustedComment from
            // an earlier key with the same id is not replaced.
            found = found.value_or(ReleaseRefusal::BadSignature);
            continue;
        }
        if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                        reinterpret_cast<const unsigned char *>(signedComment.constData()),
                                        static_cast<unsigned long long>(signedComment.size()), key.key.data())
            != 0) {
            found = ReleaseRefusal::BadTrustedComment;
            continue;
        }
        // The comment and the algorithm are filled only after both signatures verified with the
        // same key.
        verdict.trustedComment = QString::fromUtf8(signature.trustedComment);
        verdict.algorithm = signature.algorithm == MinisignSignature::Algorithm::Prehashed ? QStringLiteral("ED")
                                                                                           : QStringLiteral("Ed");
        return verdict;
    }
    verdict.refusal = refusal(found.value_or(ReleaseRefusal::UnknownKey));
    return verdict;
}

} // namespace quarnel
