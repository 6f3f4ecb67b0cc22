#include "privatekey.h"

#include "opensslsupport.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace SigningDetail;

namespace {

// Refuses every passphrase request: a release script must never hang on a
// prompt, and encrypted keys are reported as such instead.
int refusePassphrase(char *, int, int, void *)
{
    return -1;
}

bool exists(const QString &path)
{
    const QFileInfo info(path);
    // A dangling link counts: creating through it would write elsewhere.
    return info.exists() || info.isSymLink();
}

// Creates `path`, which must not exist yet, with `mode` from the first
// byte on, writes `data` to it and flushes it to disk. On failure nothing
// is left behind.
bool writeNewFile(const QString &path, const char *data, size_t size, int mode, QString *error)
{
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        setError(error, QStringLiteral("cannot create '%1': %2").arg(path, qt_error_string(errno)));
        return false;
    }
    // The umask can only have narrowed the mode; make it exact.
    bool ok = ::fchmod(fd, mode_t(mode)) == 0;
    size_t written = 0;
    while (ok && written < size) {
        const ssize_t count = ::write(fd, data + written, size - written);
        if (count < 0 && errno == EINTR)
            continue;
        ok = count > 0;
        if (ok)
            written += size_t(count);
    }
    ok = ok && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        setError(error, QStringLiteral("cannot write '%1': %2").arg(path, qt_error_string(savedErrno ? savedErrno : errno)));
        ::unlink(native.constData());
        return false;
    }
    return true;
#else
    // NewOnly fails when the file exists; permissions follow the folder.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        setError(error, QStringLiteral("cannot create '%1': %2").arg(path, file.errorString()));
        return false;
    }
    Q_UNUSED(mode)
    if (file.write(data, qint64(size)) != qint64(size) || !file.flush()) {
        setError(error, QStringLiteral("cannot write '%1': %2").arg(path, file.errorString()));
        file.close();
        file.remove();
        return false;
    }
    file.close();
    return true;
#endif
}

} // namespace

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(const PrivateKey &other) = default;
PrivateKey &PrivateKey::operator=(const PrivateKey &other) = default;
PrivateKey::PrivateKey(PrivateKey &&other) noexcept = default;
PrivateKey &PrivateKey::operator=(PrivateKey &&other) noexcept = default;

PrivateKey::PrivateKey(std::shared_ptr<EVP_PKEY> key)
    : m_key(std::move(key))
{
}

PrivateKey PrivateKey::fromPem(const QByteArray &pem, QString *error)
{
    if (pem.size() > kMaxKeyFileSize) {
        setError(error, QStringLiteral("too large to be a key"));
        return PrivateKey();
    }
    ERR_clear_error();
    BioHandle bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) {
        setError(error, takeOpenSslError());
        return PrivateKey();
    }
    const KeyHandle key = adoptKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
    if (!key) {
        const QString reason = takeOpenSslError();
        if (pem.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
            setError(error, QStringLiteral("the key is protected by a passphrase, which is not supported"));
        else if (pem.contains("-----BEGIN PUBLIC KEY-----"))
            setError(error, QStringLiteral("a public key where the private key (.key) is needed"));
        else
            setError(error, QStringLiteral("not a PEM private key (%1)").arg(reason));
        return PrivateKey();
    }
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_ED25519) {
        const char *name = OBJ_nid2sn(EVP_PKEY_base_id(key.get()));
        setError(error, QStringLiteral("not an Ed25519 key (%1)").arg(QString::fromLatin1(name ? name : "unknown type")));
        return PrivateKey();
    }
    return PrivateKey(key);
}

PrivateKey PrivateKey::fromPemFile(const QString &path, QString *error)
{
    QByteArray pem;
    if (!readKeyFile(path, &pem, error))
        return PrivateKey();
    QString reason;
    PrivateKey key = fromPem(pem, &reason);
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    if (key.isNull())
        setError(error, QStringLiteral("'%1': %2").arg(path, reason));
    return key;
}

bool PrivateKey::isNull() const
{
    return !m_key;
}

PublicKey PrivateKey::publicKey() const
{
    if (!m_key)
        return PublicKey();
    unsigned char raw[32];
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(m_key.get(), raw, &size) != 1) {
        ERR_clear_error();
        return PublicKey();
    }
    const KeyHandle key = adoptKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, size));
    ERR_clear_error();
    return key ? PublicKey(key) : PublicKey();
}

QByteArray PrivateKey::signatureFile(const QByteArray &message, QString *error) const
{
    if (!m_key) {
        setError(error, QStringLiteral("no private key"));
        return QByteArray();
    }
    ERR_clear_error();
    DigestContext context(EVP_MD_CTX_new());
    QByteArray signature(kSignatureSize, '\0');
    size_t size = size_t(signature.size());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1
        || EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                          reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()))
               != 1
        || size != size_t(kSignatureSize)) {
        setError(error, QStringLiteral("signing failed: %1").arg(takeOpenSslError()));
        return QByteArray();
    }
    return encodeSignatureFile(signature);
}

bool PrivateKey::generateKeyPair(const QString &baseName, QString *error)
{
    if (baseName.isEmpty()) {
        setError(error, QStringLiteral("no key name given"));
        return false;
    }
    const QString privatePath = baseName + QStringLiteral(".key");
    const QString publicPath = baseName + QStringLiteral(".pub");
    for (const QString &path : {privatePath, publicPath}) {
        if (exists(path)) {
            setError(error, QStringLiteral("'%1' already exists; keys are never overwritten").arg(path));
            return false;
        }
    }

    ERR_clear_error();
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY *generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &generated) != 1) {
        setError(error, QStringLiteral("key generation failed: %1").arg(takeOpenSslError()));
        return false;
    }
    const PrivateKey key(adoptKey(generated));

    // The private key's text only ever lives in OpenSSL's secure heap (or
    // plain memory that OpenSSL wipes when no secure heap is set up).
    BioHandle privateBio(BIO_new(BIO_s_secmem()));
    if (!privateBio
        || PEM_write_bio_PKCS8PrivateKey(privateBio.get(), key.m_key.get(), nullptr, nullptr, 0, nullptr, nullptr)
               != 1) {
        setError(error, QStringLiteral("cannot encode the private key: %1").arg(takeOpenSslError()));
        return false;
    }
    const QByteArray publicPem = key.publicKey().toPem();
    if (publicPem.isEmpty()) {
        setError(error, QStringLiteral("cannot encode the public key: %1").arg(takeOpenSslError()));
        return false;
    }
    char *privateData = nullptr;
    const long privateSize = BIO_get_mem_data(privateBio.get(), &privateData);

    if (!writeNewFile(privatePath, privateData, size_t(privateSize), 0600, error))
        return false;
    if (!writeNewFile(publicPath, publicPem.constData(), size_t(publicPem.size()), 0644, error)) {
        QFile::remove(privatePath);
        return false;
    }
    return true;
}
