#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QString>

#include <functional>

class QJsonObject;

// One profile's tunnel: owns its veltrak process and turns what the process tells (the --status
// lines and its exit) into a state the windows show. Outlives the windows' choice of profile.
class ProfileTunnel : public QObject
{
    Q_OBJECT

public:
    enum class State { Stopped, Starting, Running, Error };

    struct ErrorEntry
    {
        QDateTime time;
        QString text;        // as the tunnel told it (the log's wording)
        QString kind;        // the event's "kind"; "other" when the tunnel named none
        QString explanation; // the cause and the fix, in Russian
    };

    // Errors kept per profile for the window.
    static constexpr int keptErrors = 20;

    explicit ProfileTunnel(const QString& name, QObject* parent = nullptr);
    ~ProfileTunnel() override;

    QString name() const { return profileName; }
    void setName(const QString& name);
    // "host:port" of the remote server, as notifications name it.
    QString server() const { return serverAddress; }
    void setServer(const QString& hostPort) { serverAddress = hostPort; }

    State state() const { return currentState; }
    int activeConnections() const { return active; }
    // "Остановлен", "Запускается", "Работает (N подключений)" in its plural form,
    // "Ошибка: explanation (time)".
    QString stateText() const;
    QList<ErrorEntry> recentErrors() const { return errors; }
    // The process exists (starting, running, or stopping).
    bool isRunning() const;

    // Runs `program` on this profile of `configPath`, in `workDir`; what it writes on standard
    // error is appended to `errorLogPath` with the time and the profile's name.
    void start(const QString& program, const QString& configPath, const QString& workDir, const QString& errorLogPath);
    // Asks the tunnel to end and waits; kills it when it has not ended within the grace time.
    void stop();

    QProcess* process() const { return tunnelProcess; }

    // Asks for a token's PIN (token label in, PIN out; false: cancelled) when the profile's key is
    // on a token without a pin-source file. By default the panel's PIN dialog.
    using PinProvider = std::function<bool(const QString& tokenLabel, QByteArray& pin)>;
    void setPinProvider(PinProvider provider) { pinProvider = std::move(provider); }

signals:
    void stateChanged();
    // One per error, when it happens: the cause and the fix.
    void errorReported(const QString& explanation);
    void startedRunning();
    void stopped();

private:
    void readStatusLines();
    void readStandardError();
    void handleEvent(const QJsonObject& event);
    void handleFinished(int exitCode, QProcess::ExitStatus status);
    void handleProcessError(QProcess::ProcessError error);
    void reportError(const QString& reported, const QString& kind = QStringLiteral("other"),
                     const QString& explanation = QString());
    void setState(State state);
    void appendErrorLog(const QString& text);

    QString profileName;
    PinProvider pinProvider;
    QString serverAddress;
    QProcess* tunnelProcess = nullptr;
    QString errorLog;
    State currentState = State::Stopped;
    int active = 0;
    bool stopRequested = false;
    bool errorToldThisRun = false;
    QByteArray pendingOutput;
    QString standardErrorText;
    QList<ErrorEntry> errors;
    QSet<int> failingConnections;
};
