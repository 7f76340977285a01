/*
 * Checks release signatures against the real minisign tool. initTestCase must run first: it finds
 * minisign, makes key pairs a and b in a temporary folder, writes random firmware, and signs it
 * with key a. The resulting firmware.minisig and its lines become the base that later tests copy,
 * edit or cut. The helpers minisign() and sign() run the tool in that folder. Each test then calls
 * the code under test (readMinisignSignature, parseMinisignSignature, readMinisignPublicKey,
 * checkRelease, parseSha256Hex) and, where a change is made, confirms minisign also refuses it.
 */
#include "release/releasecheck.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/stat.h>

using namespace quarnel;

// A refusal expected, or none.
using Outcome = std::optional<ReleaseRefusal>;
// Registers the optional refusal as a metatype so QTest::addColumn and QFETCH can carry it as a
// data column.
Q_DECLARE_METATYPE(Outcome)

template <typename T> Outcome outcomeOf(const Parsed<T> &parsed)
{
    // A parsed value means no refusal, so an empty Outcome; otherwise the refusal's reason. This
    // lets one QCOMPARE check both success and the expected reason.
    return parsed.value ? Outcome() : Outcome(parsed.refusal.reason);
}

Outcome outcomeOf(const ReleaseVerdict &verdict)
{
    // The verdict form of outcomeOf: a refusal present gives its reason, none gives an empty
    // Outcome.
    return verdict.refusal ? Outcome(verdict.refusal->reason) : Outcome();
}

// Release signatures as the real minisign makes them: keys made and files
// signed here, then checked, changed and cut.
class tst_Signature : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void verifies_data();
    void verifies();
    void refusesChangedRelease_data();
    void refusesChangedRelease();
    void keyIdAsMinisignPrints();
    void keyIdText_data();
    void keyIdText();
    void signatureFiles_data();
    void signatureFiles();
    void everyCutIsTruncated();
    void keys_data();
    void keys();
    void sha256Values_data();
    void sha256Values();
    void pinnedHashes_data();
    void pinnedHashes();

private:
    // Every file the tests make or read lives in the temporary folder m_dir.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    /// Runs minisign with arguments; its standard output and error, or a failure.
    bool minisign(const QStringList &arguments, QByteArray *output = nullptr);
    bool sign(const QString &file, const QString &key, const QString &comment, bool legacy = false,
              const QString &signature = {});
    static QByteArray contentOf(const QString &path);
    static bool write(const QString &path, const QByteArray &content);
    MinisignPublicKey key(const QString &name) const;

    // Created once for the whole test case, so keys, firmware and signatures made in initTestCase
    // stay for all later tests.
    QTemporaryDir m_dir;
    // The minisign executable found on PATH by initTestCase; empty fails the whole case.
    QString m_minisign;
    QByteArray m_firmware; ///< also in the file "firmware"
    QList<QByteArray> m_signatureLines; ///< of firmware.minisig, by key a: the four and an empty one
    QString m_bareKeyA; ///< key A as minisign -G prints it for -P
};

bool tst_Signature::minisign(const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    // Standard input is the null device, so minisign reads end of file at once instead of waiting
    // on the terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    // Standard error is merged into standard output, so the caller's output holds minisign's
    // messages as well as its normal output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir.path());
    process.start(m_minisign, arguments);
    // After 30 seconds the process is killed and reaped, and the call counts as a failure.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        qWarning("minisign %s: did not finish", qPrintable(arguments.join(u' ')));
        return false;
    }
    const QByteArray all = process.readAll();
    if (output)
        *output = all;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // A warning is printed only when the caller did not ask for the output. Callers that
        // expect minisign to fail pass an output buffer and check the text themselves.
        if (!output)
            qWarning("minisign %s: %s", qPrintable(arguments.join(u' ')), all.constData());
        return false;
    }
    return true;
}

bool tst_Signature::sign(const QString &file, const QString &key, const QString &comment, bool legacy,
                         const QString &signature)
{
    // Signs file with the secret key <key>.key and the given trusted comment. minisign writes the
    // signature to its default path unless -x names another.
    QStringList arguments{"-S", "-s", path(key + ".key"), "-m", file, "-t", comment};
    // -l asks for the legacy form, a signature over the raw data rather than over its hash.
    if (legacy)
        arguments << "-l";
    if (!signature.isEmpty())
        arguments << "-x" << signature;
    return minisign(arguments);
}

QByteArray tst_Signature::contentOf(const QString &path)
{
    QFile file(path);
    // qFatal aborts the whole test binary; callers only read files the tests wrote themselves.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

bool tst_Signature::write(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

MinisignPublicKey tst_Signature::key(const QString &name) const
{
    // Reads <name>.pub with the code under test. Any refusal is fatal, since these keys were made
    // by minisign in initTestCase.
    const Parsed<MinisignPublicKey> parsed = readMinisignPublicKey(path(name + ".pub"));
    if (!parsed.value)
        qFatal("key %s not read", qPrintable(name));
    return *parsed.value;
}

void tst_Signature::initTestCase()
{
    m_minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    if (m_minisign.isEmpty())
        QFAIL("minisign is not installed: these tests make their keys and signatures with it "
              "(apt-get install minisign; scripts/test installs it)");
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));

    // Two key pairs without passwords: a release key and the next one.
    QByteArray printed;
    // -G makes a key pair and -W stores it without a password. The printed text is kept because it
    // holds the bare key after "-P".
    QVERIFY(minisign({"-G", "-W", "-p", path("a.pub"), "-s", path("a.key")}, &printed));
    // Captures the token after "-P ", the public key as one line; it is later given to
    // readMinisignPublicKey in place of a path.
    const QRegularExpressionMatch bare
        = QRegularExpression(QStringLiteral("-P (\\S+)")).match(QString::fromLatin1(printed));
    QVERIFY2(bare.hasMatch(), printed.constData());
    m_bareKeyA = bare.captured(1);
    QVERIFY(minisign({"-G", "-W", "-p", path("b.pub"), "-s", path("b.key")}));

    // A fixed seed gives the same firmware bytes on every run.
    QRandomGenerator random(20240611);
    m_firmware.resize(70000);
    // 70000 / 4 = 17500 words of 32 bits fill all 70000 bytes.
    random.fillRange(reinterpret_cast<quint32 *>(m_firmware.data()), m_firmware.size() / 4);
    QVERIFY(write(path("firmware"), m_firmware));
    QVERIFY(sign(path("firmware"), "a", QStringLiteral("product=sensor"), false));
    // Kept for signatureFiles, which builds cases from these real lines.
    m_signatureLines = contentOf(path("firmware.minisig")).split('\n');
    // Splitting four newline-ended lines on '\n' gives five pieces, the last one empty.
    QCOMPARE(m_signatureLines.size(), 5);
}

void tst_Signature::verifies_data()
{
    QTest::addColumn<QByteArray>("firmware");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QStringList>("trusted"); // key names, or "bare" for key A as minisign -P takes it
    QTest::addColumn<bool>("crlf"); // signature and key files with CR LF line ends

    const QString release = QStringLiteral("product=sensor version=2.4.0 channel=production");
    const QByteArray firmware = contentOf(path("firmware"));
    QTest::newRow("prehashed") << firmware << false << release << "a" << QStringList{"a"} << false;
    QTest::newRow("legacy") << firmware << true << release << "a" << QStringList{"a"} << false;
    QTest::newRow("empty file, prehashed") << QByteArray() << false << release << "a" << QStringList{"a"} << false;
    QTest::newRow("empty file, legacy") << QByteArray() << true << release << "a" << QStringList{"a"} << false;
    QTest::newRow("two keys, signed by the second")
        << firmware << false << release << "b" << QStringList{"a", "b"} << false;
    QTest::newRow("key given as itself") << firmware << false << release << "a" << QStringList{"bare"} << false;
    QTest::newRow("CR LF line ends") << firmware << false << release << "b" << QStringList{"a", "b"} << true;
    QTest::newRow("minisign's own comment, with tabs")
        << firmware << false << QString() << "a" << QStringList{"a"} << false;
    QTest::newRow("UTF-8 comment") << firmware << false << QStringLiteral("produit=capteur version=2.4.0 \u00e9t\u00e9")
                                   << "a" << QStringList{"a"} << false;
}

void tst_Signature::verifies()
{
    QFETCH(QByteArray, firmware);
    QFETCH(bool, legacy);
    QFETCH(QString, comment);
    QFETCH(QString, signer);
    QFETCH(QStringList, trusted);
    QFETCH(bool, crlf);

    // Counts rows across calls, so each row signs its own release-N.hex and no row reads another's
    // signature.
    static int row = 0;
    const QString file = path(QStringLiteral("release-%1.hex").arg(++row));
    QVERIFY(write(file, firmware));
    QVERIFY(sign(file, signer, comment, legacy));
    // minisign's default place for the signature is ours.
    const QString signature = signaturePathFor(file);
    QVERIFY(QFile::exists(signature));
    const QByteArray written = contentOf(signature);
    const QByteArray signedComment = written.split('\n').value(2).mid(17);
    // With an empty comment minisign picks its own, so there is nothing to compare here. The check
    // at the end still compares the verdict with the comment actually written.
    if (!comment.isEmpty())
        QCOMPARE(signedComment, comment.toUtf8());

    ReleaseCheck check;
    for (const QString &name : trusted) {
        const QString keyFile = path(name + ".pub");
        Parsed<MinisignPublicKey> parsed;
        // "bare" hands the key text itself to readMinisignPublicKey instead of a file path.
        if (name == u"bare") {
            parsed = readMinisignPublicKey(m_bareKeyA);
        } else if (crlf) {
            const QString converted = keyFile + ".crlf";
            // The key file is copied with every LF turned into CR LF, and the copy is read.
            QVERIFY(write(converted, contentOf(keyFile).replace("\n", "\r\n")));
            parsed = readMinisignPublicKey(converted);
        } else {
            parsed = readMinisignPublicKey(keyFile);
        }
        QVERIFY(parsed.value);
        check.keys.append(*parsed.value);
    }
    if (crlf)
        QVERIFY(write(signature, QByteArray(written).replace("\n", "\r\n")));

    const ReleaseVerdict verdict = checkRelease(firmware, signature, check);
    // On failure the message shows the refusal reason as its enum number.
    QVERIFY2(verdict.ok(), verdict.refusal ? qPrintable(QString::number(int(verdict.refusal->reason))) : "");
    // The verdict names the signer's key id in minisign's printed form. In the two-key rows that
    // is key b's id, showing which trusted key matched.
    QCOMPARE(verdict.keyId, minisignKeyIdText(key(signer).keyId));
    QCOMPARE(verdict.trustedComment, QString::fromUtf8(signedComment));
    // The record says which form was checked.
    QCOMPARE(verdict.algorithm, legacy ? QStringLiteral("Ed") : QStringLiteral("ED"));
}

namespace {
enum class Change {
    DataByte, ///< one byte of the file changed after signing
    // Like DataByte, but the signature is in the legacy form.
    DataByteLegacy,
    TrustedComment, ///< the trusted comment edited in the .minisig
    OtherKey, ///< signed with key B, only A trusted
    AlgorithmRelabelled, ///< a prehashed signature marked legacy
    CommentFromAnotherSignature, ///< trusted comment and global signature of another file's signature by the same key
};
}
Q_DECLARE_METATYPE(Change)

void tst_Signature::refusesChangedRelease_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<Outcome>("reason");
    QTest::addColumn<QString>("keyId"); // the verdict's: key a or b

    QTest::newRow("a data byte changed") << Change::DataByte << Outcome(ReleaseRefusal::BadSignature) << "a";
    QTest::newRow("a data byte changed, legacy")
        << Change::DataByteLegacy << Outcome(ReleaseRefusal::BadSignature) << "a";
    QTest::newRow("trusted comment edited")
        << Change::TrustedComment << Outcome(ReleaseRefusal::BadTrustedComment) << "a";
    QTest::newRow("signed by another key") << Change::OtherKey << Outcome(ReleaseRefusal::UnknownKey) << "b";
    QTest::newRow("prehashed relabelled legacy")
        << Change::AlgorithmRelabelled << Outcome(ReleaseRefusal::BadSignature) << "a";
    QTest::newRow("trusted comment of another signature")
        << Change::CommentFromAnotherSignature << Outcome(ReleaseRefusal::BadTrustedComment) << "a";
}

void tst_Signature::refusesChangedRelease()
{
    QFETCH(Change, change);
    QFETCH(Outcome, reason);
    QFETCH(QString, keyId);

    // A copy of the firmware, so flipping a byte leaves m_firmware intact for later rows.
    QByteArray firmware = m_firmware;
    const QString signature = path(QStringLiteral("changed.minisig"));
    const QString comment = QStringLiteral("product=sensor version=2.4.0 channel=production");
    // Key b signs only in the OtherKey case, and the legacy form is used only for DataByteLegacy.
    // The signature goes to changed.minisig so firmware.minisig is untouched.
    QVERIFY(sign(path("firmware"), change == Change::OtherKey ? "b" : "a", comment, change == Change::DataByteLegacy,
                 signature));
    QList<QByteArray> lines = contentOf(signature).split('\n');
    QCOMPARE(lines.size(), 5);

    switch (change) {
    case Change::DataByte:
    case Change::DataByteLegacy:
        // XOR with 0x01 flips the lowest bit of the middle byte: 70000 / 2 = index 35000.
        firmware[firmware.size() / 2] = char(firmware.at(firmware.size() / 2) ^ 0x01);
        break;
    case Change::TrustedComment:
        lines[2].replace("version=2.4.0", "version=2.4.1");
        break;
    case Change::OtherKey:
        break;
    case Change::AlgorithmRelabelled: {
        QByteArray decoded = QByteArray::fromBase64(lines.at(1));
        QCOMPARE(decoded.left(2), QByteArray("ED"));
        decoded[1] = 'd';
        lines[1] = decoded.toBase64();
        break;
    }
    case Change::CommentFromAnotherSignature: {
        const QString other = path(QStringLiteral("other.hex"));
        QVERIFY(write(other, "another build"));
        QVERIFY(sign(other, "a", comment, false, path("other.minisig")));
        const QList<QByteArray> otherLines = contentOf(path("other.minisig")).split('\n');
        // The trusted comment and the global signature come from a valid signature of other.hex by
        // the same key. The global signature covers that file's signature bytes, not this file's,
        // so the comment is refused.
        lines[2] = otherLines.at(2);
        lines[3] = otherLines.at(3);
        break;
    }
    }
    QVERIFY(write(signature, lines.join('\n')));
    QVERIFY(write(path("changed.hex"), firmware));

    // Only key a is trusted and no hashes are pinned.
    const ReleaseVerdict verdict = checkRelease(firmware, signature, {.keys = {key("a")}, .pinnedSha256 = {}});
    QCOMPARE(outcomeOf(verdict), reason);
    // A refused verdict still reports the key id found in the signature, which is key b's in the
    // OtherKey case.
    QCOMPARE(verdict.keyId, minisignKeyIdText(key(keyId).keyId));
    QVERIFY2(verdict.trustedComment.isEmpty(), "a comment not verified is not passed on");
    // The change is one minisign refuses too.
    QByteArray printed;
    // The same check with minisign -V must fail; output is passed so the expected failure prints
    // no warning.
    QVERIFY(!minisign({"-V", "-p", path("a.pub"), "-x", signature, "-m", path("changed.hex")}, &printed));
}

void tst_Signature::keyIdAsMinisignPrints()
{
    // minisign names both ids when the key is not the signer's.
    QVERIFY(sign(path("firmware"), "b", QStringLiteral("by b"), false, path("by-b.minisig")));
    QByteArray printed;
    // Verifying b's signature with a.pub fails, and minisign's message names the signature's key
    // id first and the public key's second.
    QVERIFY(!minisign({"-V", "-p", path("a.pub"), "-x", path("by-b.minisig"), "-m", path("firmware")}, &printed));
    const QRegularExpressionMatch ids
        = QRegularExpression(QStringLiteral("key id in .* is ([0-9A-F]{1,16})\\s+but the key id in the public key is "
                                            "([0-9A-F]{1,16})"))
              .match(QString::fromLatin1(printed));
    QVERIFY2(ids.hasMatch(), printed.constData());

    const ReleaseVerdict verdict
        = checkRelease(m_firmware, path("by-b.minisig"), {.keys = {key("a")}, .pinnedSha256 = {}});
    QCOMPARE(outcomeOf(verdict), Outcome(ReleaseRefusal::UnknownKey));
    QCOMPARE(verdict.keyId, ids.captured(1));
    QCOMPARE(minisignKeyIdText(key("a").keyId), ids.captured(2));
    // Guards against the regular expression capturing the same id twice.
    QVERIFY(ids.captured(1) != ids.captured(2));
    // And as the public key file's comment has it.
    QVERIFY(
        contentOf(path("a.pub")).startsWith("untrusted comment: minisign public key " + ids.captured(2).toLatin1()));
}

void tst_Signature::keyIdText_data()
{
    QTest::addColumn<QByteArray>("bytes"); // as a key holds them
    QTest::addColumn<QString>("printed"); // by minisign -G in its comment and by -V

    // Ids of keys minisign made, with what it printed for them.
    QTest::newRow("16 digits") << QByteArray::fromHex("6479bf2f0117c625") << "25C617012FBF7964";
    // Both rows show the printed id as the eight bytes in reverse order in uppercase hex. In the
    // second row the reversed first byte 0D loses its leading zero: DC25FD7C9B29A50 has 15 digits.
    QTest::newRow("no leading zero") << QByteArray::fromHex("509ab2c9d75fc20d") << "DC25FD7C9B29A50";
}

void tst_Signature::keyIdText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, printed);

    MinisignKeyId id{};
    // The test bytes must match the id's size exactly before they are copied in.
    QCOMPARE(bytes.size(), qsizetype(id.size()));
    std::memcpy(id.data(), bytes.constData(), id.size());
    QCOMPARE(minisignKeyIdText(id), printed);
}

void tst_Signature::signatureFiles_data()
{
    QTest::addColumn<QString>("kind"); // "content", "missing", "folder", "fifo"
    QTest::addColumn<QByteArray>("content"); // $1 to $4: the lines of firmware.minisig
    QTest::addColumn<Outcome>("reason");
    QTest::addColumn<int>("line");

    using R = ReleaseRefusal;
    const QString c = QStringLiteral("content");
    const Outcome whole;
    QTest::newRow("missing") << "missing" << QByteArray() << Outcome(R::NoSignatureFile) << 0;
    QTest::newRow("a folder") << "folder" << QByteArray() << Outcome(R::SignatureNotAFile) << 0;
    QTest::newRow("a FIFO, not waited on") << "fifo" << QByteArray() << Outcome(R::SignatureNotAFile) << 0;
    QTest::newRow("empty") << c << QByteArray() << Outcome(R::TruncatedSignature) << 1;
    QTest::newRow("huge") << c << QByteArray("$1\n$2\n$3\n$4\n") + QByteArray(MaxMinisignFileSize, '\n')
                          << Outcome(R::OversizedSignature) << 0;
    QByteArray random(512, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    QTest::newRow("random bytes") << c << random << Outcome(R::MalformedSignature) << 1;
    QTest::newRow("a firmware file by mistake")
        << c << QByteArray(":100000000C9434000C9446000C9446000C9446006A\n") << Outcome(R::MalformedSignature) << 1;
    // A last line without its line end is accepted as the whole signature; everyCutIsTruncated
    // relies on the same rule.
    QTest::newRow("no final line end") << c << QByteArray("$1\n$2\n$3\n$4") << whole << 0;
    QTest::newRow("mixed line ends") << c << QByteArray("$1\r\n$2\n$3\r\n$4\n") << whole << 0;
    QTest::newRow("a fifth line") << c << QByteArray("$1\n$2\n$3\n$4\n\n") << Outcome(R::MalformedSignature) << 5;
    QTest::newRow("lone CR") << c << QByteArray("$1\r$2\n$3\n$4\n") << Outcome(R::MalformedSignature) << 1;
    QTest::newRow("CR at the end") << c << QByteArray("$1\n$2\n$3\n$4\r") << Outcome(R::MalformedSignature) << 4;
    QTest::newRow("NUL in the trusted comment") << c << QByteArray("$1\n$2\n$3") + '\0' + "x\n$4\n"
                                                << Outcome(R::MalformedSignature) << 3;
    QTest::newRow("no untrusted comment") << c << QByteArray("$2\n$3\n$4\n") << Outcome(R::MalformedSignature) << 1;
    QTest::newRow("untrusted comment without its space")
        << c << QByteArray("untrusted comment:x\n$2\n$3\n$4\n") << Outcome(R::MalformedSignature) << 1;
    // "untrusted comment: " is 19 characters, so MaxUntrustedCommentLine - 19 filler bytes make
    // the line exactly MaxUntrustedCommentLine long, and it is accepted.
    QTest::newRow("untrusted comment at its bound")
        << c << QByteArray("untrusted comment: ") + QByteArray(MaxUntrustedCommentLine - 19, 'u') + "\n$2\n$3\n$4\n"
        << whole << 0;
    // One more filler byte than the row above puts the line one past its bound.
    QTest::newRow("untrusted comment past its bound")
        << c << QByteArray("untrusted comment: ") + QByteArray(MaxUntrustedCommentLine - 18, 'u') + "\n$2\n$3\n$4\n"
        << Outcome(R::MalformedSignature) << 1;
    QTest::newRow("trusted comment missing") << c << QByteArray("$1\n$2\n$4\n") << Outcome(R::MalformedSignature) << 3;
    QTest::newRow("lines swapped") << c << QByteArray("$1\n$4\n$3\n$2\n") << Outcome(R::MalformedSignature) << 2;
    QTest::newRow("signature without its padding")
        << c << QByteArray("$1\n$2-=\n$3\n$4\n") << Outcome(R::MalformedSignature) << 2;
    QTest::newRow("space after the signature")
        << c << QByteArray("$1\n$2 \n$3\n$4\n") << Outcome(R::MalformedSignature) << 2;
    QTest::newRow("global signature one character short")
        << c << QByteArray("$1\n$2\n$3\n$4-==\n") << Outcome(R::MalformedSignature) << 4;
    QTest::newRow("global signature with its unused bits set")
        << c << QByteArray("$1\n$2\n$3\n$4~\n") << Outcome(R::MalformedSignature) << 4;
    QTest::newRow("unknown algorithm") << c << QByteArray("$1\nALG\n$3\n$4\n") << Outcome(R::UnsupportedAlgorithm) << 2;
}

void tst_Signature::signatureFiles()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(Outcome, reason);
    QFETCH(int, line);

    const QString signature = path(QStringLiteral("case.minisig"));
    // Both calls are needed: an earlier row may have left a file, a FIFO or a folder at this path.
    QFile::remove(signature);
    QDir(signature).removeRecursively();
    if (kind == u"folder") {
        QVERIFY(QDir().mkpath(signature));
    } else if (kind == u"fifo") {
        // readMinisignSignature must refuse the FIFO as not a file without opening it, or the test
        // would hang waiting for a writer.
        QVERIFY(::mkfifo(QFile::encodeName(signature).constData(), 0600) == 0);
    } else if (kind == u"content") {
        // "$2-=" is line 2 without its padding, "$4-==" line 4 a character
        // short and without it, "ALG" line 2 with another algorithm, "$4~"
        // line 4 written another way.
        const QList<QByteArray> &real = m_signatureLines;
        QByteArray other = QByteArray::fromBase64(real.at(1));
        // The first two decoded bytes are the algorithm; "Ex" is neither form, and its hex, 45 and
        // 78, is the detail checked at the end.
        other.replace(0, 2, "Ex");
        content.replace("$2-=", real.at(1).chopped(1));
        // Dropping three characters removes the "==" padding and one base64 character before it.
        content.replace("$4-==", real.at(3).chopped(3));
        // The same bytes, but the character before "==" has bits set that
        // decoding drops.
        QByteArray loose = real.at(3);
        static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The last line ends with "==", so size - 3 is the final data character. With two padding
        // characters it carries only 2 data bits, and its 4 low bits are dropped when decoding.
        const qsizetype last = loose.size() - 3;
        // XOR 1 on the alphabet index sets or clears the lowest of those unused bits: different
        // text, the same decoded bytes.
        loose[last] = Alphabet[(std::strchr(Alphabet, loose.at(last)) - Alphabet) ^ 1];
        QCOMPARE(QByteArray::fromBase64(loose), QByteArray::fromBase64(real.at(3)));
        content.replace("$4~", loose);
        content.replace("ALG", other.toBase64());
        // The plain $1 to $4 placeholders go last. Replacing "$2" or "$4" first would break
        // "$2-=", "$4-==" and "$4~" before their own replacements.
        for (int i = 0; i < 4; ++i)
            content.replace("$" + QByteArray::number(i + 1), real.at(i));
        QVERIFY(write(signature, content));
    }

    const Parsed<MinisignSignature> parsed = readMinisignSignature(signature);
    QCOMPARE(outcomeOf(parsed), reason);
    if (parsed.value) {
        // Every accepted file carries the comment initTestCase signed with, and it must still
        // verify the firmware with key a.
        QCOMPARE(parsed.value->trustedComment, QByteArray("product=sensor"));
        QVERIFY(verifyMinisign(m_firmware, *parsed.value, {key("a")}).ok());
        return;
    }
    QCOMPARE(parsed.refusal.line, line);
    if (reason == ReleaseRefusal::UnsupportedAlgorithm)
        QCOMPARE(parsed.refusal.detail, QStringLiteral("4578"));
}

void tst_Signature::everyCutIsTruncated()
{
    // A signature cut anywhere before its last line end: the file ended
    // early, whatever line the cut fell in.
    const QByteArray whole = contentOf(path("firmware.minisig"));
    QVERIFY(whole.endsWith('\n'));
    // Every prefix up to two bytes short of the file, including the empty one, must be refused as
    // truncated, never as malformed.
    for (qsizetype size = 0; size < whole.size() - 1; ++size) {
        const Parsed<MinisignSignature> parsed = parseMinisignSignature(whole.first(size));
        QVERIFY2(outcomeOf(parsed) == ReleaseRefusal::TruncatedSignature,
                 qPrintable(QStringLiteral("cut after %1 bytes: %2").arg(size).arg(int(parsed.refusal.reason))));
    }
    // Only the final '\n' may be missing, as in the "no final line end" row of signatureFiles.
    QVERIFY(parseMinisignSignature(whole.first(whole.size() - 1)).value);
}

void tst_Signature::keys_data()
{
    QTest::addColumn<QString>("argument"); // a file in the test's folder, or a key as itself
    QTest::addColumn<QByteArray>("content"); // written to it when not empty; $PUB: a.pub's lines
    QTest::addColumn<Outcome>("reason"); // none when the key is a's

    using R = ReleaseRefusal;
    // An empty Outcome means the key read must be key a's.
    const Outcome keyA;
    QTest::newRow("key file") << "a.pub" << QByteArray() << keyA;
    QTest::newRow("key file, CR LF, no final line end") << "k.pub" << QByteArray("$1\r\n$2") << keyA;
    QTest::newRow("key as itself") << "$BARE" << QByteArray() << keyA;
    QTest::newRow("no such file") << "none.pub" << QByteArray() << Outcome(R::NoKeyFile);
    QTest::newRow("a folder") << "." << QByteArray() << Outcome(R::KeyNotAFile);
    // The secret key file has a different shape from a public key and is refused as malformed.
    QTest::newRow("the secret key") << "a.key" << QByteArray() << Outcome(R::MalformedKey);
    QTest::newRow("a signature") << "k.pub" << QByteArray("$SIG") << Outcome(R::MalformedKey);
    QTest::newRow("some text") << "k.pub" << QByteArray("hello\n") << Outcome(R::MalformedKey);
    QTest::newRow("comment only") << "k.pub" << QByteArray("$1\n") << Outcome(R::MalformedKey);
    QTest::newRow("key without its comment") << "k.pub" << QByteArray("$2\n") << Outcome(R::MalformedKey);
    QTest::newRow("a third line") << "k.pub" << QByteArray("$1\n$2\n#\n") << Outcome(R::MalformedKey);
    QTest::newRow("key line one character short") << "k.pub" << QByteArray("$1\n$2-\n") << Outcome(R::MalformedKey);
    QTest::newRow("another algorithm") << "k.pub" << QByteArray("$1\nALG\n") << Outcome(R::UnsupportedKeyAlgorithm);
    QTest::newRow("huge") << "k.pub" << QByteArray("$1\n$2\n") + QByteArray(MaxMinisignFileSize, ' ')
                          << Outcome(R::OversizedKey);
    // The bare key missing one character is no longer taken as a key but as a path, which does not
    // exist.
    QTest::newRow("key as itself, one character short") << "$BARE-" << QByteArray() << Outcome(R::NoKeyFile);
}

void tst_Signature::keys()
{
    QFETCH(QString, argument);
    QFETCH(QByteArray, content);
    QFETCH(Outcome, reason);

    const QList<QByteArray> pub = contentOf(path("a.pub")).split('\n');
    // "$BARE" and "$BARE-" stand for key a given as itself, whole or one character short; any
    // other argument names a file in m_dir.
    if (argument == u"$BARE")
        argument = m_bareKeyA;
    else if (argument == u"$BARE-")
        argument = m_bareKeyA.chopped(1);
    else
        argument = path(argument);
    if (!content.isEmpty()) {
        QByteArray other = QByteArray::fromBase64(pub.at(1));
        other.replace(0, 2, "Ex");
        // The longer placeholders are replaced before "$1" and "$2", which would otherwise cut
        // into "$2-".
        content.replace("$SIG", contentOf(path("firmware.minisig")));
        content.replace("$2-", pub.at(1).chopped(1));
        content.replace("ALG", other.toBase64());
        content.replace("$1", pub.at(0));
        content.replace("$2", pub.at(1));
        // The content replaces whatever file the argument names, such as k.pub.
        QVERIFY(write(argument, content));
    }

    const Parsed<MinisignPublicKey> parsed = readMinisignPublicKey(argument);
    QCOMPARE(outcomeOf(parsed), reason);
    if (parsed.value) {
        // An accepted key must carry key a's id and key bytes, whatever form it was given in.
        QCOMPARE(parsed.value->keyId, key("a").keyId);
        QCOMPARE(parsed.value->key, key("a").key);
    }
}

void tst_Signature::sha256Values_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    const QString abc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("lowercase") << abc << true;
    QTest::newRow("uppercase") << abc.toUpper() << true;
    QTest::newRow("63 digits") << abc.chopped(1) << false;
    QTest::newRow("65 digits") << abc + u'0' << false;
    QTest::newRow("not a hex digit") << QString(abc).replace(0, 1, u'g') << false;
    // The full line sha256sum prints, hash then name, is refused: only the 64 digits alone are
    // accepted.
    QTest::newRow("sha256sum's line") << abc + QStringLiteral("  sensor-2.4.0.hex") << false;
    // The space plus 63 digits keeps the length at 64, so the refusal comes from the space itself,
    // not the length.
    QTest::newRow("space before") << u' ' + abc.chopped(1) << false;
    // U+FF10 is a digit to Unicode but not a hex digit; it must be refused.
    QTest::newRow("full-width digit") << QString(abc).replace(1, 1, QChar(0xff10)) << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_Signature::sha256Values()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);

    const std::optional<QByteArray> pin = parseSha256Hex(text);
    QCOMPARE(pin.has_value(), valid);
    if (valid)
        QCOMPARE(pin->toHex(), text.toLower().toLatin1());
}

void tst_Signature::pinnedHashes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("pins");
    QTest::addColumn<bool>("withSignature"); // key a required too, the signature beside the file
    QTest::addColumn<Outcome>("reason");

    const QString abc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const QString empty = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    using R = ReleaseRefusal;
    QTest::newRow("one pin") << QByteArray("abc") << QStringList{abc} << false << Outcome();
    // Any pin may match, and pins compare as bytes, so uppercase text matches too.
    QTest::newRow("the second of two pins")
        << QByteArray("abc") << QStringList{empty, abc.toUpper()} << false << Outcome();
    QTest::newRow("another file") << QByteArray("abd") << QStringList{abc, empty} << false << Outcome(R::HashNotPinned);
    // With no pins and no keys, any file passes.
    QTest::newRow("nothing required") << QByteArray("abd") << QStringList{} << false << Outcome();
    QTest::newRow("signed and pinned") << QByteArray("abc") << QStringList{abc} << true << Outcome();
    QTest::newRow("signed, not pinned") << QByteArray("abc") << QStringList{empty} << true << Outcome(R::HashNotPinned);
}

void tst_Signature::pinnedHashes()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, pins);
    QFETCH(bool, withSignature);
    QFETCH(Outcome, reason);

    ReleaseCheck check;
    for (const QString &pin : pins)
        check.pinnedSha256.append(parseSha256Hex(pin).value());
    const QString firmware = path(QStringLiteral("pinned.hex"));
    QVERIFY(write(firmware, file));
    // Removes a signature left by an earlier row, so rows without one have none beside the file.
    QFile::remove(signaturePathFor(firmware));
    if (withSignature) {
        check.keys = {key("a")};
        // Signs pinned.hex in place, so its signature is at the default path checked below.
        QVERIFY(sign(firmware, "a", QStringLiteral("pinned"), false));
    }

    // Without keys required the missing signature beside it is no matter.
    const ReleaseVerdict verdict = checkRelease(file, signaturePathFor(firmware), check);
    QCOMPARE(outcomeOf(verdict), reason);
    if (file == "abc")
        QCOMPARE(verdict.sha256, QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    QCOMPARE(verdict.keyId, withSignature ? minisignKeyIdText(key("a").keyId) : QString());
    // The key id and trusted comment are filled only when a signature was checked, so they stay
    // empty in the hash-only rows.
    QCOMPARE(verdict.trustedComment, withSignature ? QStringLiteral("pinned") : QString());
}

QTEST_GUILESS_MAIN(tst_Signature)
#include "tst_signature.moc"
