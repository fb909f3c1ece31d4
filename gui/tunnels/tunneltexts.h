#pragma once

#include <QJsonObject>
#include <QString>

// The Russian texts of a tunnel's state: the running line with its count, and for each kind of
// error event a sentence that names the cause and the fix. Counts take Russian plural forms through
// Qt's plural translation, installed by installTunnelTranslation().
class TunnelTexts
{
public:
    // Installs the panel's translation (plural forms) into the application, once.
    static void installTranslation();

    // "Работает (1 подключение)", "Работает (2 подключения)", "Работает (5 подключений)".
    static QString running(int connections);
    // The cause and the fix of an "error" event of --status, by its "kind" and fields; an event of
    // kind "other" (or none) keeps its own text.
    static QString explain(const QJsonObject& event);
    // The kinds whose fix is trusting the bank's root certificate.
    static bool wantsRootCertificate(const QString& kind);
};
