#include "profiletunnel.h"

#include "servingservice.h"
#include "tokenpin.h"
#include "tunneltexts.h"

#include <QApplication>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <unistd.h>

namespace {

// Stop asks the tunnel to end (it closes its connections and flushes its log) and kills it only
// when it has not ended by then.
constexpr int stopGraceMs = 3000;

const QByteArray eventPrefix = QByteArrayLiteral("{\"event\":");

} // namespace

ProfileTunnel::ProfileTunnel(const QString& name, QObject* parent) : QObject(parent), profileName(name)
{
    // The state texts count connections in Russian plural forms.
    TunnelTexts::installTranslation();
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        pinProvider = [](const QString& token, QByteArray& pin) { return askTokenPin(nullptr, token, pin); };
}

ProfileTunnel::~ProfileTunnel()
{
    if (isRunning()) {
        tunnelProcess->disconnect(this);
        stopRequested = true;
        stop();
    }
}

void ProfileTunnel::setName(const QString& name)
{
    profileName = name;
    emit stateChanged();
}

bool ProfileTunnel::isRunning() const
{
    return tunnelProcess && tunnelProcess->state() != QProcess::NotRunning;
}

QString ProfileTunnel::stateText() const
{
    switch (currentState) {
    case State::Stopped:
        return QStringLiteral("Остановлен");
    case State::Starting:
        return QStringLiteral("Запускается");
    case State::Running:
        return TunnelTexts::running(active);
    case State::Error:
        break;
    }
    if (errors.isEmpty())
        return QStringLiteral("Ошибка");
    const ErrorEntry& last = errors.last();
    return QStringLiteral("Ошибка: %1 (%2)").arg(last.explanation, last.time.toString(QStringLiteral("HH:mm:ss")));
}

void ProfileTunnel::start(const QString& program, const QString& configPath, const QString& workDir,
                          const QString& errorLogPath)
{
    if (isRunning())
        return;
    if (!tunnelProcess) {
        tunnelProcess = new QProcess(this);
        connect(tunnelProcess, &QProcess::readyReadStandardOutput, this, &ProfileTunnel::readStatusLines);
        connect(tunnelProcess, &QProcess::readyReadStandardError, this, &ProfileTunnel::readStandardError);
        connect(tunnelProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                &ProfileTunnel::handleFinished);
        connect(tunnelProcess, &QProcess::errorOccurred, this, &ProfileTunnel::handleProcessError);
    }
    errorLog = errorLogPath;
    stopRequested = false;
    errorToldThisRun = false;
    pendingOutput.clear();
    standardErrorText.clear();
    failingConnections.clear();
    active = 0;

    QStringList arguments{QStringLiteral("--config"), configPath, QStringLiteral("-s"), profileName,
                          QStringLiteral("--status")};
    // A key on a token without a PIN file: the PIN goes over a pipe the tunnel reads once.
    int pinDescriptor = -1;
    const QString tokenUri = tokenUriNeedingPin(configPath, profileName);
    if (!tokenUri.isEmpty()) {
        const QString token = tokenLabelOf(tokenUri);
        QByteArray pin;
        if (!pinProvider || !pinProvider(token, pin)) {
            wipePin(pin);
            reportError(QStringLiteral("PIN-код токена «%1» не введён; туннель не запущен").arg(token),
                        QStringLiteral("token_pin"));
            return;
        }
        pinDescriptor = pipeWithPin(pin);
        if (pinDescriptor < 0) {
            reportError(QStringLiteral("PIN-код токена «%1» не удалось передать туннелю").arg(token));
            return;
        }
        arguments << QStringLiteral("--pin-fd") << QString::number(pinDescriptor);
    }
    setState(State::Starting);

    tunnelProcess->setWorkingDirectory(workDir);
    tunnelProcess->setProgram(program);
    tunnelProcess->setArguments(arguments);
    tunnelProcess->start(QIODevice::ReadOnly);
    if (pinDescriptor >= 0)
        ::close(pinDescriptor); // the tunnel has its own copy
}

void ProfileTunnel::stop()
{
    if (!isRunning())
        return;
    stopRequested = true;
    tunnelProcess->terminate();
    if (!tunnelProcess->waitForFinished(stopGraceMs)) {
        tunnelProcess->kill();
        tunnelProcess->waitForFinished(stopGraceMs);
    }
}

void ProfileTunnel::readStatusLines()
{
    pendingOutput += tunnelProcess->readAllStandardOutput();
    int end = 0;
    while ((end = pendingOutput.indexOf('\n')) >= 0) {
        const QByteArray line = pendingOutput.left(end).trimmed();
        pendingOutput.remove(0, end + 1);
        // The settings report and the listener's address share the stream; only events are read.
        if (!line.startsWith(eventPrefix))
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            handleEvent(document.object());
    }
}

void ProfileTunnel::handleEvent(const QJsonObject& event)
{
    const QString kind = event.value(QStringLiteral("event")).toString();
    const int conn = event.value(QStringLiteral("conn")).toInt();
    if (kind == QLatin1String("listening")) {
        setState(State::Running);
        emit startedRunning();
    } else if (kind == QLatin1String("open")) {
        ++active;
        emit stateChanged();
    } else if (kind == QLatin1String("close")) {
        active = qMax(0, active - 1);
        // A connection that went through shows the tunnel works again; the error stays in the list.
        if (!failingConnections.remove(conn) && currentState == State::Error)
            currentState = State::Running;
        emit stateChanged();
    } else if (kind == QLatin1String("error")) {
        if (conn > 0)
            failingConnections.insert(conn);
        const QString kindName = event.value(QStringLiteral("kind")).toString();
        reportError(event.value(QStringLiteral("text")).toString(),
                    kindName.isEmpty() ? QStringLiteral("other") : kindName, TunnelTexts::explain(event));
    } else if (kind == QLatin1String("stats")) {
        active = event.value(QStringLiteral("active")).toInt(active);
        emit stateChanged();
    }
}

void ProfileTunnel::readStandardError()
{
    const QString text = QString::fromLocal8Bit(tunnelProcess->readAllStandardError());
    if (text.isEmpty())
        return;
    // Kept for a tunnel that ends before it could tell why; told errors reach the error file instead.
    standardErrorText += text;
}

void ProfileTunnel::handleFinished(int exitCode, QProcess::ExitStatus status)
{
    readStatusLines();
    const bool failed = !stopRequested && (status != QProcess::NormalExit || exitCode != 0);
    if (failed && !errorToldThisRun) {
        // A tunnel too old for the status lines, or one that died: its standard error is the reason.
        const QString reason = standardErrorText.trimmed();
        reportError(reason.isEmpty() ? QStringLiteral("туннель завершился (код %1)").arg(exitCode) : reason);
    }
    active = 0;
    setState(failed ? State::Error : State::Stopped);
    emit stopped();
}

void ProfileTunnel::handleProcessError(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart)
        return;
    reportError(
        QStringLiteral("не удалось запустить %1: %2").arg(tunnelProcess->program(), tunnelProcess->errorString()));
    setState(State::Error);
}

void ProfileTunnel::reportError(const QString& reported, const QString& kind, const QString& explanation)
{
    // A second start of a profile that a service already serves fails at its port: say who holds it.
    const QString note = alreadyServedNote(reported, profileName);
    const QString text = reported + note;
    errorToldThisRun = true;
    // The explanation of a busy port already blames another program; a service of this profile is news.
    const bool servedHere = note.contains(userServiceUnit(profileName));
    errors.append({QDateTime::currentDateTime(), text, kind,
                   explanation.isEmpty() ? text : explanation + (servedHere ? note : QString())});
    while (errors.size() > keptErrors)
        errors.removeFirst();
    appendErrorLog(text);
    currentState = State::Error;
    emit stateChanged();
    emit errorReported(errors.last().explanation);
}

void ProfileTunnel::setState(State state)
{
    currentState = state;
    emit stateChanged();
}

void ProfileTunnel::appendErrorLog(const QString& text)
{
    if (errorLog.isEmpty() || text.isEmpty())
        return;
    QFile file(errorLog);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream out(&file);
    out.setCodec("UTF-8");
    out << QDateTime::currentDateTime().toString(Qt::ISODate) << " [" << profileName << "] " << text << '\n';
}
