// Arbitrary bytes as a minisign signature file, a public key file and a key
// given as itself. A signature that parses is verified over the firmware the
// seeds in corpus/signature/ sign, with the key that signed them.

#include "release/releasecheck.h"

#include <cstdlib>

using namespace quarnel;

namespace {

// corpus/signature/key-itself, and the file its signatures are over.
constexpr char SeedKey[] = "RWTEIfgP19rQ6W90+V2h+gtExvRnEIFURvd5YB0b914rbyRtcWtoSnrl";
constexpr char SeedFirmware[] = "sensor-2.4.0 test firmware\n";

bool lineInBounds(const Refusal &refusal, int lines) { return refusal.line >= 0 && refusal.line <= lines + 1; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const std::optional<MinisignPublicKey> seedKey = parseMinisignPublicKey(SeedKey).value;
    if (!seedKey)
        std::abort();
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));

    const Parsed<MinisignPublicKey> keyFile = parseMinisignPublicKeyFile(input);
    if (!keyFile.value && !lineInBounds(keyFile.refusal, 2))
        std::abort();
    const Parsed<MinisignPublicKey> bareKey = parseMinisignPublicKey(input);
    if (bareKey.value && size != sizeof SeedKey - 1)
        std::abort();

    const Parsed<MinisignSignature> signature = parseMinisignSignature(input);
    if (!signature.value) {
        if (!lineInBounds(signature.refusal, 4))
            std::abort();
        return 0;
    }
    const QByteArray &comment = signature.value->trustedComment;
    if (size > std::size_t(MaxMinisignFileSize) || comment.contains('\n') || comment.contains('\r')
        || comment.contains('\0'))
        std::abort();

    const ReleaseVerdict verdict = verifyMinisign(QByteArray(SeedFirmware), *signature.value, {*seedKey});
    if (verdict.keyId != minisignKeyIdText(signature.value->keyId))
        std::abort();
    if (verdict.ok()
        && (signature.value->keyId != seedKey->keyId || verdict.trustedComment != QString::fromUtf8(comment)))
        std::abort();
    if (!verdict.ok() && !verdict.trustedComment.isEmpty())
        std::abort();
    return 0;
}
