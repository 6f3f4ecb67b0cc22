#include "testfiles.h"
#include "keyring.h"
#include "privatekey.h"
#include "publickey.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(SignatureCheck)

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
};

Run openssl(const QStringList &arguments, const QString &directory, const QString &program = OPENSSL_PROGRAM)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return Run();
    return {process.exitCode(), process.readAllStandardOutput()};
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The raw signature inside a well-formed ".sig" file.
QByteArray rawSignature(const QByteArray &file)
{
    return QByteArray::fromBase64(file.trimmed());
}

} // namespace

class TestSigning : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    PrivateKey m_key;
    PublicKey m_public;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(PrivateKey::generateKeyPair(path("main"), &error) && PrivateKey::generateKeyPair(path("second"), &error),
                 qPrintable(error));
        QVERIFY(readFile(path("second.pub")) != readFile(path("main.pub")));
        m_key = PrivateKey::fromPemFile(path("main.key"), &error);
        QVERIFY2(!m_key.isNull(), qPrintable(error));
        m_public = PublicKey::fromPemFile(path("main.pub"), &error);
        QVERIFY2(!m_public.isNull(), qPrintable(error));
        QCOMPARE(m_key.publicKey().toPem(), readFile(path("main.pub")));
    }

    void generatedPairIsPrivateAndMatchesOpenssl()
    {
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(path("main.key")).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QVERIFY(readFile(path("main.key")).startsWith("-----BEGIN PRIVATE KEY-----\n"));
        // openssl reads the private key and derives the very same public file.
        const Run derived = openssl({"pkey", "-in", "main.key", "-pubout"}, m_dir.path());
        QCOMPARE(derived.exitCode, 0);
        QCOMPARE(derived.out, readFile(path("main.pub")));
    }

    // Nothing is replaced and no half pair is left behind.
    void generationRefusals_data()
    {
        QTest::addColumn<QString>("existing"); // "name.ext", "link:name.ext" for a dangling link, or empty
        QTest::addColumn<QString>("baseName");
        QTest::addColumn<QString>("message");
        QTest::newRow("key exists") << "r.key" << "r" << "'%1/r.key' already exists";
        QTest::newRow("public exists") << "r.pub" << "r" << "'%1/r.pub' already exists";
        QTest::newRow("dangling link as key") << "link:r.key" << "r" << "'%1/r.key' already exists";
        QTest::newRow("no such folder") << "" << "none/r" << "cannot create '%1/none/r.key'";
        QTest::newRow("empty name") << "" << "" << "no key name given";
    }

    void generationRefusals()
    {
        QFETCH(QString, existing);
        QFETCH(QString, baseName);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString old = "old content\n";
        if (existing.startsWith("link:"))
            QVERIFY(QFile::link(dir.filePath("elsewhere"), dir.filePath(existing.mid(5))));
        else if (!existing.isEmpty())
            QVERIFY(writeFile(dir.filePath(existing), old.toUtf8()));

        QString error;
        const QString base = baseName.isEmpty() ? QString() : dir.filePath(baseName);
        QVERIFY(!PrivateKey::generateKeyPair(base, &error));
        QVERIFY2(error.contains(QString(message).replace("%1", dir.path())), qPrintable(error));

        QStringList left = QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        QCOMPARE(left, existing.isEmpty() ? QStringList() : QStringList{existing.mid(existing.indexOf(':') + 1)});
        if (!existing.isEmpty() && !existing.startsWith("link:"))
            QCOMPARE(readFile(dir.filePath(existing)), old.toUtf8());
        QVERIFY(!QFile::exists(dir.filePath("elsewhere")));
    }

    // Every key file that is not the expected kind is refused with its reason
    // (missing keys and a private key as the public one: tst_manifesttool checkSignature, badInputAndHelp).
    void loadingRefusals_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("asPublic");
        QTest::addColumn<QString>("message");
        QTest::newRow("public: empty") << "empty.pem" << true << "not a PEM public key";
        QTest::newRow("public: garbage") << "garbage.pem" << true << "not a PEM public key";
        QTest::newRow("public: truncated") << "truncated.pub" << true << "not a PEM public key";
        QTest::newRow("public: too large") << "large.pem" << true << "too large to be a key";
        QTest::newRow("public: RSA") << "rsa.pub" << true << "not an Ed25519 key (rsaEncryption)";
        QTest::newRow("public: X25519") << "x25519.pub" << true << "not an Ed25519 key (X25519)";
        QTest::newRow("private: garbage") << "garbage.pem" << false << "not a PEM private key";
        QTest::newRow("private: RSA") << "rsa.key" << false << "not an Ed25519 key (rsaEncryption)";
        QTest::newRow("private: the public key") << "main.pub" << false << "a public key where the private key";
        QTest::newRow("private: passphrase") << "encrypted.key" << false << "protected by a passphrase";
    }

    void loadingRefusals()
    {
        QFETCH(QString, file);
        QFETCH(bool, asPublic);
        QFETCH(QString, message);
        // Keys of other kinds, made by openssl itself.
        const QString d = m_dir.path();
        if (!QFile::exists(path("rsa.key"))) {
            QCOMPARE(openssl({"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "rsa.key"}, d).exitCode, 0);
            QCOMPARE(openssl({"pkey", "-in", "rsa.key", "-pubout", "-out", "rsa.pub"}, d).exitCode, 0);
            QCOMPARE(openssl({"genpkey", "-algorithm", "x25519", "-out", "x25519.key"}, d).exitCode, 0);
            QCOMPARE(openssl({"pkey", "-in", "x25519.key", "-pubout", "-out", "x25519.pub"}, d).exitCode, 0);
            QCOMPARE(openssl({"genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:secret", "-out", "encrypted.key"}, d).exitCode, 0);
            QVERIFY(writeFile(path("empty.pem"), QByteArray()));
            QVERIFY(writeFile(path("garbage.pem"), randomBytes(300)));
            QVERIFY(writeFile(path("truncated.pub"), readFile(path("main.pub")).left(60)));
            QVERIFY(writeFile(path("large.pem"), readFile(path("main.pub")).repeated(2000)));
        }

        QString error;
        const bool isNull = asPublic ? PublicKey::fromPemFile(path(file), &error).isNull()
                                     : PrivateKey::fromPemFile(path(file), &error).isNull();
        QVERIFY(isNull);
        QVERIFY2(error.startsWith("'" + path(file) + "': ") && error.contains(message), qPrintable(error));
    }

    void signAndVerify_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray("x");
        QTest::newRow("1 MiB") << randomBytes(1 << 20);
    }

    void signAndVerify()
    {
        QFETCH(QByteArray, message);
        QString error;
        const QByteArray signature = m_key.signatureFile(message, &error);
        QVERIFY2(!signature.isEmpty(), qPrintable(error));
        QCOMPARE(m_public.verify(message, signature), SignatureCheck::Valid); // its exact bytes: keysFromOpenssl

        // A change anywhere is caught: in the message, in the signature, in the key.
        for (int at : {0, message.size() / 2, message.size() - 1}) {
            if (message.isEmpty())
                break;
            QByteArray changed = message;
            changed[at] = char(changed.at(at) ^ 0x01);
            QCOMPARE(m_public.verify(changed, signature), SignatureCheck::Invalid);
        }
        QCOMPARE(m_public.verify(message + '\n', signature), SignatureCheck::Invalid);
        for (int at : {0, 31, 32, 63}) {
            QByteArray raw = rawSignature(signature);
            raw[at] = char(raw.at(at) ^ 0x80);
            QCOMPARE(m_public.verify(message, raw.toBase64() + '\n'), SignatureCheck::Invalid);
        }
        const PublicKey other = PublicKey::fromPemFile(path("second.pub"), &error);
        QVERIFY2(!other.isNull(), qPrintable(error));
        QCOMPARE(other.verify(message, signature), SignatureCheck::Invalid);
        QCOMPARE(PublicKey().verify(message, signature), SignatureCheck::Invalid);
        QVERIFY(PrivateKey().signatureFile(message, &error).isEmpty());
        QCOMPARE(error, QStringLiteral("no private key"));

        // Copies share the key and outlive the original.
        PublicKey copy;
        {
            const PublicKey original = PublicKey::fromPem(m_public.toPem());
            copy = original;
        }
        QCOMPARE(copy.verify(message, signature), SignatureCheck::Valid);
    }

    // The exact shapes a ".sig" file may take, and the ones it may not.
    void signatureFileShapes_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<SignatureCheck>("expected");
        const QByteArray good = m_key.signatureFile("payload");
        const QByteArray line = good.chopped(1);
        const QByteArray raw = rawSignature(good);
        QByteArray loose = line; // unused low bits of the last character set
        loose[85] = QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
                        .at(QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").indexOf(line.at(85)) | 1);
        QByteArray foreign = line;
        foreign[10] = '*';

        QTest::newRow("LF") << good << SignatureCheck::Valid;
        QTest::newRow("no final newline") << line << SignatureCheck::Valid;
        QTest::newRow("CRLF") << line + "\r\n" << SignatureCheck::Valid;
        QTest::newRow("empty") << QByteArray() << SignatureCheck::Missing;
        QTest::newRow("newline alone") << QByteArray("\n") << SignatureCheck::Malformed;
        QTest::newRow("truncated") << good.left(44) << SignatureCheck::Malformed;
        QTest::newRow("one character short") << line.left(85) + "==\n" << SignatureCheck::Malformed;
        QTest::newRow("no padding") << line.left(86) + "\n" << SignatureCheck::Malformed;
        QTest::newRow("two newlines") << good + "\n" << SignatureCheck::Malformed;
        QTest::newRow("CR alone") << line + "\r" << SignatureCheck::Malformed;
        QTest::newRow("leading space") << " " + good << SignatureCheck::Malformed;
        QTest::newRow("trailing space") << line + " \n" << SignatureCheck::Malformed;
        QTest::newRow("wrapped line") << line.left(64) + "\n" + line.mid(64) + "\n" << SignatureCheck::Malformed;
        QTest::newRow("not base64") << foreign << SignatureCheck::Malformed;
        QTest::newRow("loose last bits") << loose << SignatureCheck::Malformed;
        QTest::newRow("63 bytes") << raw.left(63).toBase64() + "\n" << SignatureCheck::Malformed;
        QTest::newRow("overlong, 65 bytes") << (raw + 'x').toBase64() + "\n" << SignatureCheck::Malformed;
        // One line per signing key; any line by this key will do.
        const QByteArray byOther = PrivateKey::fromPemFile(path("second.key")).signatureFile("payload");
        QTest::newRow("twice") << good + good << SignatureCheck::Valid;
        QTest::newRow("another key's line first") << byOther + good << SignatureCheck::Valid;
        QTest::newRow("two lines, CRLF") << byOther.chopped(1) + "\r\n" + line + "\r\n" << SignatureCheck::Valid;
        QTest::newRow("another key's line only") << byOther + byOther << SignatureCheck::Invalid;
        QTest::newRow("a good line and a bad one") << good + line.left(80) + "\n" << SignatureCheck::Malformed;
        QTest::newRow("empty line between") << good + "\n" + good << SignatureCheck::Malformed;
        QTest::newRow("16 lines") << byOther.repeated(15) + good << SignatureCheck::Valid;
        QTest::newRow("17 lines") << byOther.repeated(16) + good << SignatureCheck::Malformed;
        QTest::newRow("raw bytes") << raw << SignatureCheck::Malformed;
        QTest::newRow("zeros, well-formed") << QByteArray(64, '\0').toBase64() << SignatureCheck::Invalid;
    }

    void signatureFileShapes()
    {
        QFETCH(QByteArray, file);
        QFETCH(SignatureCheck, expected);
        QCOMPARE(m_public.verify("payload", file), expected); // the texts: tst_manifesttool checkSignature
    }

    // A key file may hold several keys, and a ring verifies with any of
    // them; anything else at the path adds nothing, and never blocks.
    void keyRings_data()
    {
        QTest::addColumn<QString>("file"); // as made in keyRings()
        QTest::addColumn<int>("keys");     // 0: refused
        QTest::addColumn<QString>("message");
        QTest::newRow("one key") << "main.pub" << 1 << "";
        QTest::newRow("two keys, as cat makes them") << "both.pub" << 2 << "";
        QTest::newRow("16 keys") << "sixteen.pub" << 16 << "";
        QTest::newRow("17 keys") << "seventeen.pub" << 0 << "more than 16 keys";
        QTest::newRow("a private key among them") << "with-private.pub" << 0 << "key 2 of 2: a private key where the public key";
        QTest::newRow("a truncated second key") << "truncated-second.pub" << 0 << "key 2 of 2: not a PEM public key";
        QTest::newRow("garbage") << "garbage.pem" << 0 << "not a PEM public key";
        QTest::newRow("a folder") << "folder.pub" << 0 << "not a regular file";
        QTest::newRow("a FIFO") << "fifo.pub" << 0 << "not a regular file";
        QTest::newRow("a device") << "/dev/zero" << 0 << "not a regular file";
        QTest::newRow("a dangling link") << "dangling.pub" << 0 << "cannot read";
    }
    void keyRings()
    {
        QFETCH(QString, file);
        QFETCH(int, keys);
        QFETCH(QString, message);
        const QByteArray main = readFile(path("main.pub")), second = readFile(path("second.pub"));
        QVERIFY(writeFile(path("both.pub"), second + "a comment between keys\n" + main));
        QVERIFY(writeFile(path("sixteen.pub"), second.repeated(15) + main));
        QVERIFY(writeFile(path("seventeen.pub"), second.repeated(16) + main));
        QVERIFY(writeFile(path("with-private.pub"), main + readFile(path("second.key"))));
        QVERIFY(writeFile(path("truncated-second.pub"), main + second.left(60)));
        QVERIFY(writeFile(path("garbage.pem"), randomBytes(300)));
        QVERIFY(QDir().mkpath(path("folder.pub")));
        QVERIFY(QFile::exists(path("fifo.pub")) || ::mkfifo(QFile::encodeName(path("fifo.pub")).constData(), 0600) == 0);
        QVERIFY(QFileInfo(path("dangling.pub")).isSymLink() || QFile::link(path("nothing-here"), path("dangling.pub")));

        KeyRing ring;
        QString error;
        const QString keyFile = file.startsWith('/') ? file : path(file);
        QCOMPARE(ring.addFile(keyFile, &error), keys > 0);
        QCOMPARE(ring.size(), keys);
        if (keys == 0) {
            QVERIFY2(error.contains("'" + keyFile + "'") && error.contains(message), qPrintable(error));
            QCOMPARE(ring.verify("payload", m_key.signatureFile("payload")), SignatureCheck::Invalid);
            return;
        }
        // The main key's signature checks out with the ring, whichever
        // place it holds in the file.
        QCOMPARE(ring.verify("payload", m_key.signatureFile("payload")), SignatureCheck::Valid);
        QCOMPARE(ring.verify("payload!", m_key.signatureFile("payload")), SignatureCheck::Invalid);
        QCOMPARE(ring.verify("payload", QByteArray()), SignatureCheck::Missing);
    }

    // Keys made by the openssl command line work here; Ed25519 is deterministic,
    // so both sign alike, and openssl accepts what we sign (also tst_manifesttool checkSignature).
    void keysFromOpenssl()
    {
        const QString d = m_dir.path();
        const QByteArray message = randomBytes(200000);
        QVERIFY(writeFile(path("message"), message));
        QCOMPARE(openssl({"genpkey", "-algorithm", "ed25519", "-out", "cli.key"}, d).exitCode, 0);
        QCOMPARE(openssl({"pkey", "-in", "cli.key", "-pubout", "-out", "cli.pub"}, d).exitCode, 0);
        QString error;
        const PrivateKey cliKey = PrivateKey::fromPemFile(path("cli.key"), &error);
        const PublicKey cliPublic = PublicKey::fromPemFile(path("cli.pub"), &error);
        QVERIFY2(!cliKey.isNull() && !cliPublic.isNull(), qPrintable(error));
        QCOMPARE(cliKey.publicKey().toPem(), readFile(path("cli.pub")));

        const Run signed_ = openssl({"-c", QStringLiteral("'%1' pkeyutl -sign -rawin -inkey cli.key -in message | base64 -w0")
                                               .arg(OPENSSL_PROGRAM)}, d, "sh");
        QCOMPARE(signed_.exitCode, 0);
        QCOMPARE(cliPublic.verify(message, signed_.out), SignatureCheck::Valid);
        QCOMPARE(m_public.verify(message, signed_.out), SignatureCheck::Invalid);
        QCOMPARE(cliKey.signatureFile(message, &error), signed_.out + "\n");
    }
};

QTEST_MAIN(TestSigning)
#include "tst_signing.moc"
