/*
 * Turns the JSON error events of a tunnel into Russian sentences for the user. explain() picks the
 * sentence by the event's "kind", and helpers take over where the wording also depends on other
 * fields, such as a reason, an alert or a date. Sentences with a count go through Qt's translator,
 * so installTranslation() has to run before they are built to get the right plural forms; the
 * others are fixed strings. Apart from the translator, which is installed once, no state is kept
 * between calls.
 */
#include "tunneltexts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QStringList>
#include <QTranslator>

// Stands outside the namespaces because Q_INIT_RESOURCE declares an external function and does not
// link when used inside one.
void initTunnelTranslationResource()
{
    Q_INIT_RESOURCE(veltrak_gui_translations);
}

namespace {

const char* const context = "TunnelTexts";

// With a count, translate() picks the plural form and puts the number in place of %n; the default
// of -1 means no count. Without a translation the source text is used with the number filled in,
// so 1 would read "Работает (1 подключений)".
QString tr(const char* source, int n = -1)
{
    return QCoreApplication::translate(context, source, nullptr, n);
}

// A missing field and one that is not a string both give an empty string. Numbers such as "status"
// or "seconds" therefore cannot be read through this and are taken with toInt().
QString field(const QJsonObject& event, const char* name)
{
    return event.value(QLatin1String(name)).toString();
}

QString dateText(const QString& iso)
{
    // The day is the user's local one: "2025-03-01T22:30:00Z" reads 02.03.2025 at UTC+3. Text that
    // is no ISO date is shown as it came.
    const QDateTime when = QDateTime::fromString(iso, Qt::ISODate);
    return when.isValid() ? when.toLocalTime().toString(QStringLiteral("dd.MM.yyyy")) : iso;
}

// "127.0.0.1:8443" → "8443"; an IPv6 address keeps its colons.
QString portOf(const QString& address)
{
    // The last colon is the one before the port: in "[::1]:8443" it is at index 5, and what
    // follows is "8443". Text without a colon is returned whole.
    const int colon = address.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? address : address.mid(colon + 1);
}

QString clientCertRejected(const QString& alert)
{
    if (alert == QLatin1String("certificate_expired"))
        return QStringLiteral("Сервер отклонил сертификат клиента: срок его действия истёк. "
                              "Получите новый сертификат в банке и выберите его кнопкой «Выбрать…»");
    if (alert == QLatin1String("certificate_revoked"))
        return QStringLiteral("Сервер отклонил сертификат клиента: он отозван. "
                              "Получите новый сертификат в банке и выберите его кнопкой «Выбрать…»");
    if (alert == QLatin1String("unknown_ca"))
        return QStringLiteral("Сервер не знает издателя сертификата клиента: выберите сертификат, "
                              "выданный этим банком, кнопкой «Выбрать…»");
    // Any other alert, or none, ends here, so the advice names no cause.
    return QStringLiteral("Сервер отклонил сертификат клиента: выберите другой сертификат кнопкой «Выбрать…» "
                          "или обратитесь в банк");
}

QString connectFailed(const QJsonObject& event)
{
    const QString address = field(event, "address");
    const QString reason = field(event, "reason");
    if (reason == QLatin1String("refused"))
        return QStringLiteral("Сервер %1 не принимает подключения: проверьте адрес и порт сервера").arg(address);
    if (reason == QLatin1String("timed_out"))
        return QStringLiteral("Сервер %1 не отвечает: проверьте подключение к сети и адрес сервера").arg(address);
    if (reason == QLatin1String("unreachable"))
        return QStringLiteral("Сервер %1 недоступен: проверьте подключение к сети").arg(address);
    // Covers a missing or unknown reason, so a new reason still gives a usable sentence.
    return QStringLiteral("Не удалось подключиться к серверу %1: проверьте адрес сервера и подключение к сети")
        .arg(address);
}

QString serverCertExpired(const QJsonObject& event)
{
    const QDateTime notBefore = QDateTime::fromString(field(event, "not_before"), Qt::ISODate);
    // One kind covers both ends of the validity period. A start date still ahead usually points to
    // a wrong clock, so it is tested first and gets its own advice. A missing or unreadable
    // "not_before" is invalid and falls through to the expired texts.
    if (notBefore.isValid() && notBefore > QDateTime::currentDateTimeUtc())
        return QStringLiteral("Сертификат сервера начнёт действовать только %1: проверьте дату и время на компьютере")
            .arg(dateText(field(event, "not_before")));
    const QString notAfter = field(event, "not_after");
    if (notAfter.isEmpty())
        return QStringLiteral("Срок действия сертификата сервера истёк: обратитесь в банк");
    return QStringLiteral("Срок действия сертификата сервера истёк %1: обратитесь в банк или проверьте дату "
                          "на компьютере")
        .arg(dateText(notAfter));
}

QString nameMismatch(const QJsonObject& event)
{
    QStringList names;
    for (const QJsonValue& name : event.value(QStringLiteral("names")).toArray())
        names << name.toString();
    // Both values go into one arg() call, which fills the placeholders in a single pass. With
    // chained calls a "%2" inside a certificate's name would be taken for a placeholder.
    return QStringLiteral("Имя в сертификате сервера (%1) не совпадает с ожидаемым (%2): проверьте поле «Имя сервера»")
        .arg(names.join(QStringLiteral(", ")), field(event, "expected"));
}

// The proxy's answer as it gave it: "502 Bad Gateway".
QString proxyAnswer(const QJsonObject& event)
{
    const QString reason = field(event, "reason");
    // A missing status reads as 0. With 502 and no reason the answer is just "502", without a
    // trailing space.
    const QString code = QString::number(event.value(QStringLiteral("status")).toInt());
    return reason.isEmpty() ? code : code + QLatin1Char(' ') + reason;
}

QString proxyFailed(const QString& kind, const QJsonObject& event)
{
    const QString proxy = field(event, "proxy");
    // The same kind stands for two cases: "credentials" equal to "refused" means the proxy turned
    // down the given ones, and any other value is taken as none given.
    if (kind == QLatin1String("proxy_auth"))
        return field(event, "credentials") == QLatin1String("refused")
                   ? QStringLiteral("Прокси %1 не принял имя пользователя или пароль: проверьте их в поле «Прокси»")
                         .arg(proxy)
                   : QStringLiteral("Прокси %1 требует имя пользователя и пароль: укажите их в поле «Прокси»")
                         .arg(proxy);
    if (kind == QLatin1String("proxy_refused"))
        return QStringLiteral("Прокси %1 не пропускает подключение к серверу %2 (ответ %3): обратитесь к "
                              "администратору сети")
            .arg(proxy, field(event, "target"), proxyAnswer(event));
    if (kind == QLatin1String("proxy_upstream_failed"))
        return QStringLiteral("Прокси %1 не смог подключиться к серверу %2 (ответ %3): проверьте адрес сервера "
                              "или повторите позже")
            .arg(proxy, field(event, "target"), proxyAnswer(event));
    if (kind == QLatin1String("proxy_unreachable"))
        return QStringLiteral("Прокси %1 недоступен: проверьте адрес прокси в поле «Прокси» и подключение к сети")
            .arg(proxy);
    if (kind == QLatin1String("proxy_closed"))
        return QStringLiteral("Прокси %1 открыл туннель к серверу %2, но тот закрылся до ответа сервера: проверьте "
                              "адрес и порт сервера или обратитесь к администратору сети")
            .arg(proxy, field(event, "target"));
    if (kind == QLatin1String("proxy_timeout"))
        return QStringLiteral("Прокси %1 не отвечает: повторите позже или обратитесь к администратору сети").arg(proxy);
    // Also reached by each "proxy_" kind not tested above, because explain() sends them here by
    // prefix. A new proxy kind needs its own branch before this line, or it gets this text.
    return QStringLiteral("Прокси %1 ответил не по протоколу HTTP: проверьте адрес и порт прокси в поле «Прокси»")
        .arg(proxy);
}

} // namespace

void TunnelTexts::installTranslation()
{
    static QTranslator* translator = nullptr;
    // Without an application object this returns before the pointer is set, so a later call can
    // still install the translation. Once set, the pointer makes further calls do nothing, even
    // when the file did not load.
    if (translator || !QCoreApplication::instance())
        return;
    // Must come before load(), which reads the translation from this resource.
    initTunnelTranslationResource();
    translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral(":/i18n/veltrak-gui_ru.qm")))
        QCoreApplication::installTranslator(translator);
}

QString TunnelTexts::running(int connections)
{
    return tr("Работает (%n подключений)", connections);
}

bool TunnelTexts::wantsRootCertificate(const QString& kind)
{
    // Has to name the same kind as the matching branch of explain(), whose text tells the user to
    // add the root certificate. A revoked certificate or a bad signature is left out, as a new
    // root would not cure it.
    return kind == QLatin1String("untrusted_root");
}

QString TunnelTexts::explain(const QJsonObject& event)
{
    const QString kind = field(event, "kind");
    if (kind == QLatin1String("untrusted_root"))
        return QStringLiteral("Сервер предъявил сертификат, которому нет доверия: добавьте корневой сертификат банка");
    if (kind == QLatin1String("name_mismatch"))
        return nameMismatch(event);
    if (kind == QLatin1String("server_cert_expired"))
        return serverCertExpired(event);
    if (kind == QLatin1String("client_cert_rejected"))
        return clientCertRejected(field(event, "alert"));
    // The count is the length of the "candidates" array, and the names in it are not shown.
    if (kind == QLatin1String("client_cert_ambiguous"))
        return tr("Серверу подходят %n сертификатов клиента: выберите один кнопкой «Выбрать…»",
                  event.value(QStringLiteral("candidates")).toArray().size());
    if (kind == QLatin1String("no_client_cert"))
        return QStringLiteral("Сервер требует сертификат клиента, а подходящего нет: импортируйте сертификат "
                              "с ключом кнопкой «Выбрать…»");
    if (kind == QLatin1String("no_gost_suite"))
        return QStringLiteral("Сервер не поддерживает шифрование по ГОСТ: проверьте адрес и порт сервера");
    if (kind == QLatin1String("resolve_failed"))
        return QStringLiteral("Не удалось найти сервер %1: проверьте адрес сервера и подключение к сети")
            .arg(field(event, "host"));
    if (kind == QLatin1String("connect_failed"))
        return connectFailed(event);
    // The count is filled in first, by the translation, and the address after it by arg(), so the
    // translated text must keep %1.
    if (kind == QLatin1String("connect_timeout"))
        return tr("Сервер %1 не принял подключение за %n секунд: проверьте подключение к сети и адрес сервера "
                  "или увеличьте «Ожидание подключения»",
                  event.value(QStringLiteral("seconds")).toInt())
            .arg(field(event, "address"));
    if (kind == QLatin1String("port_in_use"))
        return QStringLiteral("Порт %1 занят другой программой: выберите другой порт")
            .arg(portOf(field(event, "address")));
    if (kind == QLatin1String("handshake_timeout"))
        return tr("Сервер не завершил установку защищённого соединения за %n секунд: проверьте подключение к сети "
                  "или повторите позже",
                  event.value(QStringLiteral("seconds")).toInt());
    if (kind == QLatin1String("token_pin"))
        return QStringLiteral("PIN-код токена не подошёл или не введён: проверьте PIN-код и запустите туннель снова");
    // Matches by prefix, so kinds with this beginning need no branch of their own here.
    if (kind.startsWith(QLatin1String("proxy_")))
        return proxyFailed(kind, event);
    if (kind == QLatin1String("server_cert_revoked"))
        return QStringLiteral("Сертификат сервера %1 отозван его издателем (%2): такому серверу доверять нельзя, "
                              "обратитесь в банк")
            .arg(field(event, "subject"), field(event, "issuer"));
    if (kind == QLatin1String("server_cert_bad_signature"))
        return QStringLiteral("Подпись сертификата сервера %1 не сходится с сертификатом издателя (%2): сертификат "
                              "подделан или повреждён, не подключайтесь и обратитесь в банк")
            .arg(field(event, "subject"), field(event, "issuer"));
    if (kind == QLatin1String("server_closed"))
        return QStringLiteral("Сервер %1 закрыл подключение, не начав защищённое соединение: проверьте адрес и порт "
                              "сервера")
            .arg(field(event, "address"));
    if (kind == QLatin1String("descriptor_limit")) {
        // A missing limit reads as 0, and the bracketed part is then left out. With 1024 the
        // sentence gets " (предел — 1024)" after the word for descriptors.
        const int limit = event.value(QStringLiteral("limit")).toInt();
        return QStringLiteral("У туннеля кончились дескрипторы файлов%1: подключений больше, чем он может открыть. "
                              "Поднимите предел: для службы — LimitNOFILE= в её настройках (systemctl edit "
                              "veltrak@имя), в терминале — ulimit -n")
            .arg(limit > 0 ? QStringLiteral(" (предел — %1)").arg(limit) : QString());
    }
    if (kind == QLatin1String("log_path"))
        return QStringLiteral(
                   "Папки для файла лога %1 нет: лог пишется в папку logs, выберите другой файл в поле «Файл»")
            .arg(field(event, "path"));
    // An unknown kind, or none, shows the event's own text, which is empty when the event has no
    // "text".
    return field(event, "text");
}
