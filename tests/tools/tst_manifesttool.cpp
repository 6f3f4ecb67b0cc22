#include "testfiles.h"
#include "chunker.h"
#include "chunkindex.h"
#include "manifest.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class TestManifestTool : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &relative) const { return m_dir.filePath(relative); }

    Result run(const QStringList &arguments, const QString &program = QStringLiteral(MANIFESTTOOL_PATH),
               const QStringList &environment = {})
    {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        if (!environment.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const QString &setting : environment)
                env.insert(setting.section('=', 0, 0), setting.section('=', 1));
            process.setProcessEnvironment(env);
        }
        process.start(program, arguments);
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
            return Result();
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // A small installed tree: files at the top and two levels down, an empty file.
    void makeTree(const QString &folder)
    {
        QVERIFY(writeFile(path(folder + "/readme.txt"), "hello\n"));
        QVERIFY(writeFile(path(folder + "/bin/a.dll"), "abc"));
        QVERIFY(writeFile(path(folder + "/bin/plugins/p.so"), QByteArray(5000, 'p')));
        QVERIFY(writeFile(path(folder + "/lib/empty"), QByteArray()));
        QVERIFY(writeFile(path(folder + "/.hidden"), "not listed"));
    }

private slots:
    void init()
    {
        QVERIFY(QDir(m_dir.path()).removeRecursively() && QDir().mkpath(m_dir.path()));
    }

    void createWritesTheEditorsDocument()
    {
        makeTree("app");
        // The manifest written inside its folder is left out of it.
        const Result result = run({"create", "app", "-o", "app/manifest.xml", "--version", "2.1"});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QString());

        const QDomDocument document = readManifestDocument(path("app/manifest.xml"));
        const QDomElement root = document.documentElement();
        QCOMPARE(QStringList({root.tagName(), root.attribute("name"), root.attribute("version")}).join(' '),
                 QStringLiteral("UPDATE_STRUCTURE ROOT 2.1"));
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$").match(root.attribute("date")).hasMatch());
        const QString written = root.attribute("crc");
        QVERIFY(result.out.contains(written));
        QCOMPARE(Manifest(root).globalChecksum(), written);

        // The manifest itself is left out; how entries are written is the scanner's (tst_manifest).
        QStringList top;
        for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            top << e.tagName() + ":" + e.attribute("name");
        QCOMPARE(top, (QStringList{"file:readme.txt", "directory:bin", "directory:lib"}));
        QCOMPARE(run({"verify", "app/manifest.xml", "app"}).exitCode, 0);
    }

    void verifyNamesEveryDeparture_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("content"); // null: the file is removed
        QTest::addColumn<QString>("expected");
        QByteArray oneByte(5000, 'p');
        oneByte[2500] = 'q';
        QTest::newRow("untouched") << "" << QByteArray() << "";
        QTest::newRow("one byte") << "bin/plugins/p.so" << oneByte << "checksum  bin/plugins/p.so\n";
        QTest::newRow("size") << "bin/a.dll" << QByteArray("abcd") << "size      bin/a.dll\n";
        QTest::newRow("missing") << "readme.txt" << QByteArray() << "missing   readme.txt\n";
        QTest::newRow("unlisted") << "lib/extra.txt" << QByteArray("new") << "unlisted  lib/extra.txt\n";
    }

    void verifyNamesEveryDeparture()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        makeTree("app");
        QCOMPARE(run({"create", "app", "-o", "m.xml"}).exitCode, 0);
        if (!file.isEmpty())
            QVERIFY(content.isNull() ? QFile::remove(path("app/" + file)) : writeFile(path("app/" + file), content));

        const Result result = run({"verify", "m.xml", "app"});
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, expected.isEmpty() ? 0 : 1);
        if (expected.isEmpty())
            QVERIFY(result.out.contains("matches"));
        else
            QCOMPARE(result.out, expected);
    }

    void diffListsTheComparison()
    {
        makeTree("old");
        makeTree("new");
        QVERIFY(writeFile(path("new/bin/a.dll"), "abd"));
        QVERIFY(QFile::remove(path("new/readme.txt")));
        QVERIFY(writeFile(path("new/share/doc/guide.txt"), "guide"));
        QCOMPARE(run({"create", "old", "-o", "old.xml"}).exitCode, 0);
        QCOMPARE(run({"create", "new", "-o", "new.xml"}).exitCode, 0);

        const Result same = run({"diff", "old.xml", "old.xml"});
        QCOMPARE(same.exitCode, 0);
        QCOMPARE(same.out, QString());

        const Result result = run({"diff", "new.xml", "old.xml"});
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.out.split('\n', Qt::SkipEmptyParts),
                 (QStringList{"CHANGED bin/a.dll", "NEW     share/", "NEW     share/doc/guide.txt",
                              "REMOVED readme.txt"}));
    }

    // Bad input: one line on stderr, exit status 2, nothing written. Help: usage on stdout, status 0.
    void badInputAndHelp_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no command") << QStringList{} << "no command";
        QTest::newRow("unknown command") << QStringList{"frob"} << "unknown command 'frob'";
        QTest::newRow("create without output") << QStringList{"create", "app"} << "-o FILE";
        QTest::newRow("create, unknown option") << QStringList{"create", "app", "-x", "-o", "m.xml"}
                                                << "unknown option '-x'";
        QTest::newRow("create, missing folder") << QStringList{"create", "gone", "-o", "m.xml"}
                                                << "cannot read folder 'gone': it does not exist";
        QTest::newRow("create, file as folder") << QStringList{"create", "good.xml", "-o", "m.xml"}
                                                << "cannot read folder 'good.xml': not a folder";
        QTest::newRow("create, unwritable output") << QStringList{"create", "app", "-o", "no/such/dir/m.xml"}
                                                   << "cannot write 'no/such/dir/m.xml'";
        QTest::newRow("diff, one argument") << QStringList{"diff", "good.xml"} << "expected DISTANT and LOCAL";
        QTest::newRow("diff, unparsable") << QStringList{"diff", "good.xml", "bad.xml"}
                                          << "bad.xml:3:7: manifest does not parse";
        QTest::newRow("diff, missing manifest") << QStringList{"diff", "gone.xml", "good.xml"}
                                                << "cannot open manifest 'gone.xml'";
        QTest::newRow("create, expires zero") << QStringList{"create", "app", "-o", "m.xml", "--expires", "0"}
                                              << "--expires takes a number of days from 1 to 36500";
        QTest::newRow("create, expires a word") << QStringList{"create", "app", "-o", "m.xml", "--expires", "soon"}
                                                << "--expires takes a number of days";
        QTest::newRow("create, expires too far") << QStringList{"create", "app", "-o", "m.xml", "--expires=36501"}
                                                 << "--expires takes a number of days";
        QTest::newRow("create, no jobs") << QStringList{"create", "app", "-o", "m.xml", "--jobs", "0"}
                                         << "--jobs takes a number from 1 to 64";
        QTest::newRow("create, threshold without chunks")
            << QStringList{"create", "app", "-o", "m.xml", "--chunk_threshold", "10"} << "--chunk_threshold needs --chunks";
        QTest::newRow("create, negative threshold")
            << QStringList{"create", "app", "-o", "m.xml", "--chunks", "--chunk_threshold=-1"}
            << "--chunk_threshold takes a number of bytes";
        QTest::newRow("keygen without name") << QStringList{"keygen"} << "keygen: expected one NAME";
        QTest::newRow("sign without key") << QStringList{"sign", "good.xml"} << "the private key is missing";
        QTest::newRow("sign, missing key") << QStringList{"sign", "good.xml", "--key", "none.key"}
                                           << "sign: cannot read 'none.key'";
        QTest::newRow("check without key") << QStringList{"check-signature", "good.xml"} << "the public key is missing";
        QTest::newRow("diff, too deep") << QStringList{"diff", "good.xml", "deep.xml"}
                                        << "deep.xml:1:5138: manifest nested deeper than 256 levels";
        QTest::newRow("verify, too deep") << QStringList{"verify", "deeper.xml", "app"}
                                          << "deeper.xml:1:5138: manifest nested deeper than 256 levels";
        QTest::newRow("help") << QStringList{"--help"} << "Usage: manifesttool COMMAND";
        QTest::newRow("keygen help") << QStringList{"keygen", "--help"} << "Usage: manifesttool keygen NAME";
        QTest::newRow("sign help") << QStringList{"sign", "-h"} << "Usage: manifesttool sign FILE --key";
        QTest::newRow("check help") << QStringList{"check-signature", "--help"}
                                    << "Usage: manifesttool check-signature FILE --public_key";
    }

    void badInputAndHelp()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        makeTree("app");
        QVERIFY(writeFile(path("good.xml"), "<UPDATE_STRUCTURE/>\n"));
        QVERIFY(writeFile(path("bad.xml"), "<UPDATE_STRUCTURE>\n<file name=\"a\"/>\n<file </UPDATE_STRUCTURE>\n"));
        for (const auto &[name, levels] : {std::pair<const char *, int>{"deep.xml", 300}, {"deeper.xml", 100000}})
            QVERIFY(writeFile(path(name), "<UPDATE_STRUCTURE>" + QByteArray("<directory name=\"d\">").repeated(levels) +
                                              QByteArray("</directory>").repeated(levels) + "</UPDATE_STRUCTURE>"));

        const Result result = run(arguments);
        QVERIFY(!QFile::exists(path("m.xml")));
        if (message.startsWith("Usage: ")) {
            QCOMPARE(result.exitCode, 0);
            QVERIFY2(result.out.startsWith(message), qPrintable(result.out));
            QCOMPARE(result.err, QString());
            return;
        }
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.out, QString());
        QVERIFY2(result.err.startsWith("manifesttool: ") && result.err.count('\n') == 1, qPrintable(result.err));
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QVERIFY(!QFile::exists(path("good.xml.sig")));
    }

    void versionIsTheProjects()
    {
        const Result result = run({"--version"});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QStringLiteral("manifesttool " UPDATER_PROJECT_VERSION "\n"));
        QVERIFY(QRegularExpression("^manifesttool \\d+\\.\\d+\\.\\d+\n$").match(result.out).hasMatch());
    }

    void keygenWritesAPrivatePairAndNeverOverwrites()
    {
        Result result = run({"keygen", "release"});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QString());
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(path("release.key")).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        const QByteArray key = readFile(path("release.key"));
        const QByteArray pub = readFile(path("release.pub"));
        QVERIFY(key.startsWith("-----BEGIN PRIVATE KEY-----\n"));
        QVERIFY(pub.startsWith("-----BEGIN PUBLIC KEY-----\n"));

        // Again, or with only the public half there: refused, nothing changed.
        result = run({"keygen", "release"});
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("'release.key' already exists") && result.err.count('\n') == 1,
                 qPrintable(result.err));
        QCOMPARE(readFile(path("release.key")), key);
        QCOMPARE(readFile(path("release.pub")), pub);
        QVERIFY(QFile::rename(path("release.pub"), path("other.pub")));
        QVERIFY(QFile::remove(path("release.key")));
        QVERIFY(QFile::copy(path("other.pub"), path("release.pub")));
        QCOMPARE(run({"keygen", "release"}).exitCode, 2);
        QVERIFY(!QFile::exists(path("release.key")));
    }

    // Exit 0 valid, 1 missing or invalid (with the reason), 2 when something cannot be read.
    void checkSignature_data()
    {
        QTest::addColumn<QString>("change"); // what happens between signing and checking
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output"); // stdout for 0 and 1, the start of the error for 2
        QTest::newRow("untouched") << "" << 0 << "list.txt: signature valid";
        QTest::newRow("one byte changed") << "edit" << 1 << "list.txt: signature invalid";
        QTest::newRow("no signature") << "remove-sig" << 1 << "list.txt: signature missing";
        QTest::newRow("empty signature") << "empty-sig" << 1 << "list.txt: signature missing";
        QTest::newRow("truncated signature") << "truncate-sig" << 1 << "list.txt: signature invalid (list.txt.sig is";
        QTest::newRow("another file's signature") << "other-sig" << 1 << "list.txt: signature invalid";
        QTest::newRow("wrong key") << "wrong-key" << 1 << "list.txt: signature invalid";
        QTest::newRow("signed by openssl") << "openssl-sig" << 0 << "list.txt: signature valid";
        QTest::newRow("file gone") << "remove-file" << 2 << "manifesttool: cannot read 'list.txt'";
        QTest::newRow("key gone") << "remove-key" << 2 << "manifesttool: check-signature: cannot read 'k.pub'";
        QTest::newRow("private key given") << "private-key" << 2 << "manifesttool: check-signature: 'k.pub': a private key";
        QTest::newRow("signature unreadable") << "sig-folder" << 2 << "manifesttool: cannot read 'list.txt.sig'";
    }

    void checkSignature()
    {
        QFETCH(QString, change);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QCOMPARE(run({"keygen", "k"}).exitCode, 0);
        QCOMPARE(run({"keygen", "other"}).exitCode, 0);
        QVERIFY(writeFile(path("list.txt"), "**UPDATE LIST**\n2.0.0.0#updater.exe\n"));
        QVERIFY(writeFile(path("second.txt"), "**UPDATE LIST**\n"));
        const Result signing = run({"sign", "list.txt", "--key", "k.key"});
        QCOMPARE(signing.exitCode, 0);
        QCOMPARE(signing.out, QStringLiteral("list.txt.sig written\n"));
        QCOMPARE(run({"sign", "second.txt", "--key", "k.key"}).exitCode, 0);

        const QString sig = path("list.txt.sig");
        if (change == "edit")
            QVERIFY(writeFile(path("list.txt"), "**UPDATE LIST**\n2.0.0.1#updater.exe\n"));
        else if (change == "remove-sig" || change == "sig-folder")
            QVERIFY(QFile::remove(sig) && (change == "remove-sig" || QDir().mkpath(sig)));
        else if (change == "empty-sig")
            QVERIFY(writeFile(sig, QByteArray()));
        else if (change == "truncate-sig")
            QVERIFY(writeFile(sig, readFile(sig).left(50)));
        else if (change == "other-sig")
            QVERIFY(QFile::remove(sig) && QFile::copy(path("second.txt.sig"), sig));
        else if (change == "wrong-key")
            QVERIFY(QFile::remove(path("k.pub")) && QFile::copy(path("other.pub"), path("k.pub")));
        else if (change == "openssl-sig")
            QCOMPARE(run({"-c", QStringLiteral("'%1' pkeyutl -sign -rawin -inkey k.key -in list.txt | base64 -w0 > list.txt.sig")
                                    .arg(OPENSSL_PROGRAM)}, "sh").exitCode, 0);
        else if (change == "remove-file")
            QVERIFY(QFile::remove(path("list.txt")));
        else if (change == "remove-key")
            QVERIFY(QFile::remove(path("k.pub")));
        else if (change == "private-key")
            QVERIFY(QFile::remove(path("k.pub")) && QFile::copy(path("k.key"), path("k.pub")));

        const Result result = run({"check-signature", "list.txt", "--public_key", "k.pub"});
        QCOMPARE(result.exitCode, exitCode);
        if (exitCode == 2) {
            QCOMPARE(result.out, QString());
            QVERIFY2(result.err.startsWith(output) && result.err.count('\n') == 1, qPrintable(result.err));
        } else {
            QCOMPARE(result.err, QString());
            QVERIFY2(result.out.startsWith(output) && result.out.count('\n') == 1, qPrintable(result.out));
        }
    }

    // What sign writes is what openssl makes and accepts; signing again replaces it.
    void signInteroperatesWithOpenssl()
    {
        QCOMPARE(run({"keygen", "k"}).exitCode, 0);
        makeTree("app");
        QCOMPARE(run({"create", "app", "-o", "m.xml"}).exitCode, 0);
        QCOMPARE(run({"sign", "m.xml", "--key", "k.key"}).exitCode, 0);
        const QByteArray first = readFile(path("m.xml.sig"));
        const Result made = run({"-c", QStringLiteral("'%1' pkeyutl -sign -rawin -inkey k.key -in m.xml | base64 -w0")
                                         .arg(OPENSSL_PROGRAM)}, "sh");
        QCOMPARE(made.exitCode, 0);
        QCOMPARE(first, made.out.toLatin1() + "\n");

        QVERIFY(writeFile(path("m.sig.raw"), QByteArray::fromBase64(first)));
        const QStringList verify{"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", "k.pub", "-in", "m.xml",
                                 "-sigfile", "m.sig.raw"};
        const Result verified = run(verify, OPENSSL_PROGRAM);
        QCOMPARE(verified.exitCode, 0);
        QVERIFY(verified.out.contains("Signature Verified Successfully"));

        QVERIFY(writeFile(path("m.xml"), readFile(path("m.xml")) + " "));
        QVERIFY(run(verify, OPENSSL_PROGRAM).exitCode != 0);
        QCOMPARE(run({"sign", "m.xml", "--key", "k.key"}).exitCode, 0);
        QVERIFY(readFile(path("m.xml.sig")) != first);
        QCOMPARE(run({"check-signature", "m.xml", "--public_key", "k.pub"}).exitCode, 0);
        QCOMPARE(QDir(m_dir.path()).entryList({"*.sig*"}, QDir::Files), (QStringList{"m.sig.raw", "m.xml.sig"}));
    }

    void sha256AndExpiryOnTheWrittenManifest()
    {
        makeTree("app");
        QVERIFY(writeFile(path("app/bin/large.bin"), QByteArray("0123456789").repeated(30000)));
        const QDateTime before = QDateTime::currentDateTimeUtc();
        QCOMPARE(run({"create", "app", "-o", "m.xml", "--expires", "30"}).exitCode, 0);
        const QDateTime after = QDateTime::currentDateTimeUtc();

        QDomDocument document = readManifestDocument(path("m.xml"));
        QDomElement root = document.documentElement();
        const QString expires = root.attribute("expires");
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(expires).hasMatch(), qPrintable(expires));
        const QDateTime expiry = QDateTime::fromString(expires, Qt::ISODate);
        QCOMPARE(expiry.timeSpec(), Qt::UTC);
        QVERIFY(expiry >= before.addDays(30).addSecs(-1) && expiry <= after.addDays(30));

        // Each file's sha256 is what sha256sum says.
        QMap<QString, QString> sha256;
        QDomNodeList files = document.elementsByTagName("file");
        QStringList urls;
        for (int i = 0; i < files.size(); ++i) {
            const QDomElement file = files.at(i).toElement();
            sha256.insert(file.attribute("url"), file.attribute("sha256"));
            urls << file.attribute("url");
        }
        QCOMPARE(urls.size(), 5);
        QProcess sha256sum;
        sha256sum.setWorkingDirectory(path("app"));
        sha256sum.start("sha256sum", urls);
        QVERIFY(sha256sum.waitForFinished(30000) && sha256sum.exitCode() == 0);
        QMap<QString, QString> expected;
        for (const QString &line : QString::fromUtf8(sha256sum.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
            expected.insert(line.section("  ", 1), line.section("  ", 0, 0));
        QCOMPARE(sha256, expected);

        // The global checksum is that of the crc attributes alone.
        const QString crc = root.attribute("crc");
        for (int i = 0; i < files.size(); ++i)
            files.at(i).toElement().removeAttribute("sha256");
        QCOMPARE(Manifest(root).globalChecksum(), crc);
    }

    void createToStandardOutput()
    {
        makeTree("app");
        QCOMPARE(run({"create", "app", "-o", "file.xml"}, MANIFESTTOOL_PATH, {"QT_HASH_SEED=0"}).exitCode, 0);
        const Result result = run({"create", "app", "-o", "-"}, MANIFESTTOOL_PATH, {"QT_HASH_SEED=0"});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QString());
        const QRegularExpression date(" date=\"[^\"]*\"");
        QCOMPARE(QString(result.out).remove(date), QString::fromUtf8(readFile(path("file.xml"))).remove(date));
        QVERIFY(result.out.contains("\n<UPDATE_STRUCTURE ") && result.out.endsWith("</UPDATE_STRUCTURE>\n"));
        QVERIFY(!QFile::exists(path("-")) && !QFile::exists(path("app/-")));
    }

    // --chunks: an index for each file above the threshold, in the hidden
    // .chunks folder, named and checksummed on the file element; a later
    // run leaves exactly the indexes it names.
    void createWritesChunkIndexes()
    {
        makeTree("app");
        QByteArray random(int(3 * 1024 * 1024), Qt::Uninitialized);
        for (int i = 0; i < random.size(); ++i)
            random[i] = char(QRandomGenerator::global()->generate());
        const QMap<QString, QByteArray> large{{"big.bin", random},
                                              {"sub/edge.bin", random.left(1024 * 1024 + 1)},
                                              {"sp ace/\u00e9t\u00e9.bin", random.mid(5, 1536 * 1024)}};
        for (auto file = large.cbegin(); file != large.cend(); ++file)
            QVERIFY(writeFile(path("app/" + file.key()), file.value()));
        QVERIFY(writeFile(path("app/exact.bin"), random.left(1024 * 1024)));
        QVERIFY(writeFile(path("app/.chunks/old/gone.bin.idx"), "stale"));
        QVERIFY(writeFile(path("app/.chunks/notes.txt"), "not an index"));

        const QStringList seed{"QT_HASH_SEED=0"};
        const Result result = run({"create", "app", "-o", "m.xml", "--chunks"}, MANIFESTTOOL_PATH, seed);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.contains("3 chunk indexes in app/.chunks, 1 stale ones removed"), qPrintable(result.out));
        QDomDocument document = readManifestDocument(path("m.xml"));
        QDomNodeList files = document.elementsByTagName("file");
        QStringList indexed;
        QStringList urls;
        for (int i = 0; i < files.size(); ++i) {
            QDomElement file = files.at(i).toElement();
            const QString url = file.attribute("url");
            urls << url;
            if (!file.hasAttribute("chunks")) {
                QVERIFY(!file.hasAttribute("chunks_sha256"));
                continue;
            }
            indexed << url;
            QCOMPARE(file.attribute("chunks"), ".chunks/" + url + ".idx");
            const QByteArray bytes = readFile(path("app/" + file.attribute("chunks")));
            QCOMPARE(file.attribute("chunks_sha256"),
                     QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
            ChunkIndex index;
            QString error;
            QVERIFY2(ChunkIndex::fromBytes(bytes, &index, &error), qPrintable(error));
            QCOMPARE(QString::number(index.fileSize()), file.attribute("size"));
            QVector<Chunk> chunks;
            QVERIFY(Chunker::chunkFile(path("app/" + url), &chunks, &error));
            QCOMPARE(index.chunks().size(), chunks.size());
            for (int c = 0; c < chunks.size(); ++c)
                QVERIFY(index.chunks().at(c).length == chunks.at(c).length && index.chunks().at(c).sha256 == chunks.at(c).sha256);
            // The block hashes beside it: 8 bytes per 2 KiB of each chunk.
            QCOMPARE(file.attribute("blocks"), ".chunks/" + url + ".blk");
            const QByteArray blocks = readFile(path("app/" + file.attribute("blocks")));
            qint64 count = 0;
            for (const Chunk &chunk : chunks)
                count += (chunk.length + 2047) / 2048;
            QCOMPARE(qint64(blocks.size()), 8 + 8 * count);
            QVERIFY(blocks.startsWith("UPDBLK01"));
            QCOMPARE(blocks.mid(8, 8), QCryptographicHash::hash(readFile(path("app/" + url)).left(2048), QCryptographicHash::Sha256).left(8));
        }
        indexed.sort();
        QCOMPARE(indexed, QStringList(large.keys()));
        QVERIFY(!urls.join(' ').contains(".chunks"));
        QCOMPARE(run({"verify", "m.xml", "app"}).exitCode, 0);

        // The attributes are outside the global checksum; one thread writes the same.
        QCOMPARE(run({"create", "app", "-o", "plain.xml"}).exitCode, 0);
        QCOMPARE(document.documentElement().attribute("crc"), readManifestDocument(path("plain.xml")).documentElement().attribute("crc"));
        QCOMPARE(run({"create", "app", "-o", "one.xml", "--chunks", "--jobs", "1"}, MANIFESTTOOL_PATH, seed).exitCode, 0);
        const QRegularExpression date(" date=\"[^\"]*\"");
        QCOMPARE(QString::fromUtf8(readFile(path("one.xml"))).remove(date), QString::fromUtf8(readFile(path("m.xml"))).remove(date));

        // A higher threshold: the other indexes and their emptied folders go.
        QCOMPARE(run({"create", "app", "-o", "m.xml", "--chunks", "--chunk_threshold", "2000000"}).exitCode, 0);
        QStringList left;
        QDirIterator it(path("app/.chunks"), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            left << QDir(path("app/.chunks")).relativeFilePath(it.next());
        left.sort();
        QCOMPARE(left, (QStringList{"big.bin.blk", "big.bin.idx", "notes.txt"}));
        QCOMPARE(readManifestDocument(path("m.xml")).toString().count("chunks="), 1);
    }

    // Indexes are written into the folder only, never through a link.
    void chunkIndexesStayInTheFolder()
    {
        QVERIFY(writeFile(path("app/big.bin"), QByteArray(2 * 1024 * 1024, 'b')));
        QVERIFY(QDir().mkpath(path("outside")));
        QVERIFY(QFile::link(path("outside"), path("app/.chunks")));
        Result result = run({"create", "app", "-o", "m.xml", "--chunks"});
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("app/.chunks' is a link"), qPrintable(result.err));
        QVERIFY(QDir(path("outside")).isEmpty());
        QVERIFY(!QFile::exists(path("m.xml")));

        QVERIFY(QFile::remove(path("app/.chunks")) && QDir().mkpath(path("app/.chunks")));
        QVERIFY(writeFile(path("app/sub/big.bin"), QByteArray(2 * 1024 * 1024, 's')));
        QVERIFY(QFile::link(path("outside"), path("app/.chunks/sub")));
        result = run({"create", "app", "-o", "m.xml", "--chunks"});
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains("app/.chunks/sub' is a link"), qPrintable(result.err));
        QVERIFY(QDir(path("outside")).isEmpty());
    }

    // Hashing on many threads writes the very manifest that one thread writes.
    void parallelCreateMatchesSingleThreaded()
    {
        QByteArray block;
        for (int i = 0; i < 300000; ++i)
            block += char(i * 7 + i / 251);
        for (int i = 0; i < 240; ++i) {
            const int size = (i * 7919) % 5 == 0 ? 0 : (i * 104729) % 300000;
            QVERIFY(writeFile(path(QStringLiteral("app/d%1/e%2/f%3.bin").arg(i % 7).arg(i % 3).arg(i)),
                              QByteArray::number(i) + block.left(size)));
        }
        QVERIFY(writeFile(path("app/top.txt"), "top"));

        const QStringList seed{"QT_HASH_SEED=0"};
        QCOMPARE(run({"create", "app", "-o", "one.xml", "--jobs", "1"}, MANIFESTTOOL_PATH, seed).exitCode, 0);
        QCOMPARE(run({"create", "app", "-o", "many.xml", "--jobs", "8"}, MANIFESTTOOL_PATH, seed).exitCode, 0);
        QCOMPARE(run({"create", "app", "-o", "default.xml"}, MANIFESTTOOL_PATH, seed).exitCode, 0);
        const QRegularExpression date(" date=\"[^\"]*\"");
        const QString one = QString::fromUtf8(readFile(path("one.xml"))).remove(date);
        QVERIFY(one.count("<file ") == 241 && one.count("sha256=") == 241);
        QCOMPARE(QString::fromUtf8(readFile(path("many.xml"))).remove(date), one);
        QCOMPARE(QString::fromUtf8(readFile(path("default.xml"))).remove(date), one);
        QCOMPARE(run({"verify", "many.xml", "app", "--jobs", "3"}).exitCode, 0);
    }
};

QTEST_MAIN(TestManifestTool)
#include "tst_manifesttool.moc"
