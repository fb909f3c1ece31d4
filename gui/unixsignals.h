#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (logout, `systemctl --user stop`, `kill`, a closed terminal)
// into a Qt signal on the GUI thread, so that the panel ends the way its "Выход" does and its
// tunnels do not outlive it. The handler only writes the signal's number into a socket pair;
// everything else happens in the event loop. One instance per process.
class UnixSignals : public QObject
{
    Q_OBJECT

public:
    explicit UnixSignals(QObject* parent = nullptr);
    // The default actions come back: a signal after this ends the process as before.
    ~UnixSignals() override;

    // False when the socket pair or the handlers could not be set up (the panel still runs).
    bool isWatching() const { return notifier != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    void readSignals();

    QSocketNotifier* notifier = nullptr;
};
