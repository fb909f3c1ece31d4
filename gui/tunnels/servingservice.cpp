/*
 * Asks systemd, through short helper runs, whether the user's own service already serves a
 * profile, and turns the answer into a note for the error text.
 */
#include "servingservice.h"

#include <QProcess>

namespace {

constexpr int answerTimeoutMs = 3000;

// Standard output of a short helper program; empty when it cannot run or fails.
QString outputOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Only a timeout, a failed start or a crash gives an empty result. The exit code is not looked
    // at, so what a program prints before ending with a non-zero code is still returned.
    if (!process.waitForFinished(answerTimeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

QString userServiceUnit(const QString& profile)
{
    const QString escaped = outputOf(QStringLiteral("systemd-escape"), {QStringLiteral("--"), profile});
    // Without an answer from systemd-escape the profile's name goes in unescaped.
    return QStringLiteral("veltrak@") + (escaped.isEmpty() ? profile : escaped) + QStringLiteral(".service");
}

QString alreadyServedNote(const QString& errorText, const QString& profile)
{
    if (!errorText.contains(QLatin1String("Address already in use")))
        return {};
    const QString unit = userServiceUnit(profile);
    if (outputOf(QStringLiteral("systemctl"), {QStringLiteral("--user"), QStringLiteral("is-active"), unit}) ==
        QLatin1String("active"))
        return QStringLiteral("; профиль уже обслуживает служба %1 (systemctl --user status %1)").arg(unit);
    return QStringLiteral("; адрес уже занят другой программой или службой");
}
