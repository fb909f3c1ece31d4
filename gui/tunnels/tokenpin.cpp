#include "tokenpin.h"

#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QTextStream>
#include <QUrl>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

QString tokenUriNeedingPin(const QString& configPath, const QString& section)
{
    QFile file(configPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream in(&file);
    in.setCodec("UTF-8");
    bool inSection = false;
    QString value;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            inSection = line.mid(1, line.size() - 2).trimmed() == section;
            continue;
        }
        if (!inSection || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0 && line.left(equals).trimmed() == QLatin1String("client-cert"))
            value = line.mid(equals + 1).trimmed();
    }
    if (!value.startsWith(QLatin1String("pkcs11:"), Qt::CaseInsensitive))
        return QString();
    const int query = value.indexOf(QLatin1Char('?'));
    if (query >= 0 && value.mid(query + 1).contains(QLatin1String("pin-source=")))
        return QString();
    return value;
}

QString tokenLabelOf(const QString& uri)
{
    const QString path = uri.mid(7).section(QLatin1Char('?'), 0, 0);
    for (const QString& attribute : path.split(QLatin1Char(';'))) {
        if (attribute.startsWith(QLatin1String("token=")))
            return QUrl::fromPercentEncoding(attribute.mid(6).toUtf8());
    }
    return QString();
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
    const bool ok = dialog.exec() == QDialog::Accepted && !dialog.textValue().isEmpty();
    QString text = dialog.textValue();
    if (ok)
        pin = text.toUtf8();
    text.fill(QChar(u'\0'));
    dialog.setTextValue(QString());
    return ok;
}
