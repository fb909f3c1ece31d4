/*
 * Finds out whether a profile's key needs a PIN from the panel, asks the user for it and turns it
 * into a readable pipe end. The URI from the profile also yields the label for the dialog.
 * pipeWithPin() wipes the caller's bytes on success and on failure alike, so a PIN serves for one
 * start.
 */
#include "tokenpin.h"

#include "pkcs11/pkcs11_uri.h"
#include "profiles/profilefile.h"

#include <QInputDialog>
#include <QLineEdit>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

QString tokenUriNeedingPin(const QString& configPath, const QString& section)
{
    ProfileFile file(configPath);
    if (!file.load())
        return QString();
    const QString value = file.value(section, QStringLiteral("client-cert"));
    // The tunnel's own reader of the URI: a malformed one the tunnel refuses at start, with its reason.
    veltrak::pkcs11::pkcs11_uri uri;
    std::string problem;
    // A value that does not parse as a token URI and one with its own pin-source both mean that
    // the panel has nothing to ask.
    if (!veltrak::pkcs11::parse_pkcs11_uri(value.toStdString(), uri, problem) || !uri.pin_source.empty())
        return QString();
    return value;
}

QString tokenLabelOf(const QString& uri)
{
    veltrak::pkcs11::pkcs11_uri parsed;
    std::string problem;
    if (!veltrak::pkcs11::parse_pkcs11_uri(uri.toStdString(), parsed, problem))
        return QString();
    return QString::fromStdString(parsed.token);
}

void wipePin(QByteArray& pin)
{
    if (!pin.isEmpty())
        OPENSSL_cleanse(pin.data(), static_cast<std::size_t>(pin.size()));
    pin.clear();
}

int pipeWithPin(QByteArray& pin)
{
    int ends[2];
    if (::pipe(ends) != 0) {
        wipePin(pin);
        return -1;
    }
    // Only the reading end goes to the tunnel.
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    pin.append('\n');
    // "2468" goes in as five bytes with its line end. So little fits the pipe's buffer, so the
    // write does not wait for a reader; a short write counts as a failure.
    const bool written = ::write(ends[1], pin.constData(), static_cast<std::size_t>(pin.size())) == pin.size();
    wipePin(pin);
    ::close(ends[1]);
    if (!written) {
        ::close(ends[0]);
        return -1;
    }
    return ends[0];
}

bool askTokenPin(QWidget* parent, const QString& tokenLabel, QByteArray& pin)
{
    QInputDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("tokenPinDialog"));
    dialog.setWindowTitle(QStringLiteral("PIN-код токена"));
    dialog.setLabelText(QStringLiteral("PIN-код токена «%1»:").arg(tokenLabel));
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setOkButtonText(QStringLiteral("Запустить"));
    dialog.setCancelButtonText(QStringLiteral("Отмена"));
    // An empty PIN counts as a cancel, and the caller's array is then left as it was.
    const bool ok = dialog.exec() == QDialog::Accepted && !dialog.textValue().isEmpty();
    QString text = dialog.textValue();
    if (ok)
        pin = text.toUtf8();
    text.fill(QChar(u'\0'));
    dialog.setTextValue(QString());
    return ok;
}
