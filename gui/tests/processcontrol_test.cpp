// Tunnel processes started, stopped and restarted from the window, against the real tunnel program.
#include "dialoganswerer.h"
#include "guitestsupport.h"
#include "mainwindow.h"
#include "mainwindowinspector.h"
#include "profileworkspace.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <QtTest>

#include <csignal>

namespace {

const QColor runningColor(113, 255, 129);
const QString offText = QStringLiteral(
    "<html><head/><body><p><span style=\" color:#ff0000;\">Выключено</span></p></body></html>");
const QString onText = QStringLiteral(
    "<html><head/><body><p><span style=\" color:#00aa00;\">Включено</span></p></body></html>");

const QByteArray profiles =
    "[Bad]\n"
    "remote-port = 443\n"
    "local-host = 127.0.0.1\n"
    "local-port = 0\n"
    "\n"
    "[Good]\n"
    "remote-host = 127.0.0.1\n"
    "remote-port = 9\n"
    "local-host = 127.0.0.1\n"
    "local-port = 0\n"
    "\n"
    "[my tunnel]\n"
    "remote-host = 127.0.0.1\n"
    "remote-port = 9\n"
    "local-host = 127.0.0.1\n"
    "local-port = 0\n"
    "log-level = 2\n";

struct Notification
{
    QString title;
    QString text;
    qint64 at;
};

} // namespace

class ProcessControlTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QFile::remove(QStringLiteral("log"));
        files = new ProfileWorkspace(profiles);
        // The tunnel warns about a configured log file that does not exist yet; these do.
        const QString logs = QFileInfo(files->programPath()).absolutePath() + QStringLiteral("/logs/");
        writeFile(logs + QStringLiteral("Good.log"), QByteArray());
        writeFile(logs + QStringLiteral("my tunnel.log"), QByteArray());
        answerer = new DialogAnswerer(this);
        window = new MainWindow;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        clock.start();
        shown.clear();
        states.clear();
        connect(window, &MainWindow::trayMessageShown, this, [this](const QString& title, const QString& text) {
            shown.append({title, text, clock.elapsed()});
            if (title != QStringLiteral("Ошибка"))
                states.append({title, text, clock.elapsed()});
        });
    }
    void cleanup()
    {
        delete window;
        delete answerer;
        delete files;
    }

    void tunnelErrorBecomesNotification()
    {
        select(QStringLiteral("Bad"));
        click("btnStart");
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, 15000);  // start message, then the error at once

        QCOMPARE(shown[0].title, QStringLiteral("Подключение запущено"));
        QCOMPARE(shown[0].text, QStringLiteral("Подключение Bad было запущено"));
        QCOMPARE(shown[1].title, QStringLiteral("Ошибка"));
        QVERIFY2(shown[1].text.startsWith(QStringLiteral("Error: No such node (Bad.remote-host)")),
                 qPrintable(shown[1].text));
        QVERIFY(readFile(QStringLiteral("log")).contains("Error: No such node (Bad.remote-host)"));

        // The stop notification waits its turn behind the error.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, 6000);
        QCOMPARE(shown[2].title, QStringLiteral("Подключение остановлено"));
        QCOMPARE(shown[2].text, QStringLiteral("Подключение Bad было остановлено"));
        QVERIFY2(shown[2].at - shown[1].at >= 2900, qPrintable(QString::number(shown[2].at - shown[1].at)));

        // It stopped while it was the current entry: white, no error mark, state label off.
        QCOMPARE(item("Bad")->background().color(), QColor(Qt::white));
        QVERIFY(item("Bad")->icon().isNull());
        QCOMPARE(label()->text(), offText);
        QCOMPARE(label()->toolTip(), QStringLiteral("Подключение остановлено"));
    }

    void errorMarkOnlyWhenAnotherEntryIsCurrent()
    {
        select(QStringLiteral("Good"));
        click("btnStart");
        QProcess* good = MainWindowInspector::processes(*window).value(QStringLiteral("Good"));
        QTRY_COMPARE_WITH_TIMEOUT(good->state(), QProcess::Running, 15000);
        QCOMPARE(item("Good")->background().color(), runningColor);
        QCOMPARE(label()->text(), onText);
        QCOMPARE(label()->toolTip(), QStringLiteral("Подключение активно"));

        // The tunnel ends by itself while the user looks at another entry.
        select(QStringLiteral("Bad"));
        QCOMPARE(label()->text(), offText);
        ::kill(pid_t(good->processId()), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(good->state(), QProcess::NotRunning, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!item("Good")->icon().isNull(), 5000);
        QCOMPARE(item("Good")->background().color(), QColor(Qt::white));
        QCOMPARE(label()->text(), offText);  // the label belongs to the current entry

        // A click on the marked entry clears the mark.
        select(QStringLiteral("Good"));
        QVERIFY(item("Good")->icon().isNull());
    }

    void startOnRunningDoesNothingAndRestartRestarts()
    {
        select(QStringLiteral("Good"));
        click("btnStart");
        QProcess* good = MainWindowInspector::processes(*window).value(QStringLiteral("Good"));
        QTRY_COMPARE_WITH_TIMEOUT(good->state(), QProcess::Running, 15000);
        const qint64 firstPid = good->processId();
        QTRY_COMPARE(states.size(), 1);

        click("btnStart");
        QTest::qWait(300);
        QCOMPARE(good->processId(), firstPid);
        QCOMPARE(states.size(), 1);

        // Without certificate files the tunnel reports its TLS side on the error stream; once that
        // notification has had its time, the queue is idle again.
        QTest::qWait(3100);
        click("btnRestart");
        QTRY_COMPARE_WITH_TIMEOUT(good->state(), QProcess::Running, 15000);
        QVERIFY(good->processId() != firstPid);
        QTRY_COMPARE_WITH_TIMEOUT(states.size(), 3, 5000);
        QStringList titles;
        for (const auto& n : states)
            titles << n.title;
        QCOMPARE(titles, QStringList({"Подключение запущено", "Подключение остановлено", "Подключение запущено"}));
        QCOMPARE(item("Good")->background().color(), runningColor);
        QVERIFY(item("Good")->icon().isNull());

        // Stopped once more after several starts: exactly one more stop notification.
        click("btnStop");
        QCOMPARE(good->state(), QProcess::NotRunning);
        // The stop notice may wait behind the restarted tunnel's error notice in the queue.
        QTRY_COMPARE_WITH_TIMEOUT(states.size(), 4, 10000);
        QCOMPARE(states[3].title, QStringLiteral("Подключение остановлено"));
        click("btnStop");  // not running: nothing happens, the colour stays
        QCOMPARE(item("Good")->background().color(), QColor(Qt::white));
    }

    void nameWithBlanksAndOrderlyStop()
    {
        select(QStringLiteral("my tunnel"));
        click("btnStart");
        QProcess* tunnel = MainWindowInspector::processes(*window).value(QStringLiteral("my tunnel"));
        QTRY_COMPARE_WITH_TIMEOUT(tunnel->state(), QProcess::Running, 15000);
        QCOMPARE(tunnel->arguments(),
                 QStringList({"--config", files->profilePath(), "-s", "my tunnel"}));
        const QString programDir = QFileInfo(files->programPath()).absolutePath();
        QCOMPARE(QDir(tunnel->workingDirectory()), QDir(programDir));
        // Give the tunnel time to open its listener; then Stop must let it flush its log.
        QTest::qWait(500);

        QElapsedTimer stopping;
        stopping.start();
        click("btnStop");
        QCOMPARE(tunnel->state(), QProcess::NotRunning);
        QVERIFY2(stopping.elapsed() < 3000, "ended on request, not killed after the grace period");
        QCOMPARE(tunnel->exitStatus(), QProcess::NormalExit);
        QCOMPARE(item("my tunnel")->background().color(), QColor(Qt::white));

        // Its default log sits in the program's folder and holds the records of the run.
        const QByteArray log = readFile(programDir + QStringLiteral("/logs/my tunnel.log"));
        QVERIFY2(log.contains("accept connections on 127.0.0.1"), log.constData());
    }

    void savingRunningConnection()
    {
        select(QStringLiteral("Good"));
        click("btnStart");
        QProcess* good = MainWindowInspector::processes(*window).value(QStringLiteral("Good"));
        QTRY_COMPARE_WITH_TIMEOUT(good->state(), QProcess::Running, 15000);
        window->findChild<QLineEdit*>(QStringLiteral("leCommonName"))->setText(QStringLiteral("later"));
        click("btnSave");
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(answerer->seen[0].kind, QStringLiteral("information"));
        QCOMPARE(answerer->seen[0].title, QStringLiteral("Подключение активно"));
        QCOMPARE(answerer->seen[0].text, QStringLiteral("Настройки вступят в силу после остановки соединения"));
        QVERIFY2(files->profileText().contains("cn=later"), files->profileText().constData());
        QCOMPARE(good->state(), QProcess::Running);

        // Running connections can be neither renamed nor deleted.
        answerer->seen.clear();
        click("btnDeletegroup");
        QCOMPARE(answerer->seen.value(0).title, QStringLiteral("Невозможно удалить подключение"));
        QCOMPARE(answerer->seen.value(0).text,
                 QStringLiteral("Подключение активно, остановите подключение для его удаления"));
        QMetaObject::invokeMethod(window, "triggeredRenameAction");
        QCOMPARE(answerer->seen.value(1).title, QStringLiteral("Невозможно изменить имя подключения"));
        QCOMPARE(listEntries(groupsList(*window)), QStringList({"Bad", "Good", "my tunnel"}));
    }

    void errorStreamWithNulByte()
    {
        // A program in the tunnel's place whose error output holds a NUL byte.
        writeFile(files->programPath(), "#!/bin/sh\nprintf 'Error: shown\\000hidden' >&2\nexit 1\n");
        select(QStringLiteral("Good"));
        click("btnStart");
        // The start notice and the error notice may come in either order when the program ends at once.
        const auto errorNotice = [this] {
            for (const auto& n : shown)
                if (n.title == QStringLiteral("Ошибка"))
                    return n.text;
            return QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!errorNotice().isEmpty(), 10000);
        QCOMPARE(errorNotice(), QStringLiteral("Error: shown"));
        QCOMPARE(readFile(QStringLiteral("log")), QByteArray("Error: shown\0hidden", 19));
    }

    void missingProgram()
    {
        QFile::remove(files->programPath());
        click("btnStart");
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(answerer->seen[0].title, QStringLiteral("Невозможно запустить процесс"));
        QCOMPARE(answerer->seen[0].text,
                 QStringLiteral("Не найден файл программы.\nВозможно, не указан путь к файлу veltrak.exe"));
    }

private:
    QListWidgetItem* item(const char* name) const
    {
        return groupsList(*window)->findItems(QString::fromUtf8(name), Qt::MatchExactly).value(0);
    }
    QLabel* label() const { return window->findChild<QLabel*>(QStringLiteral("lblConnState")); }
    void click(const char* button) const { window->findChild<QAbstractButton*>(QLatin1String(button))->click(); }
    void select(const QString& name) const
    {
        QListWidget* list = groupsList(*window);
        QListWidgetItem* entry = list->findItems(name, Qt::MatchExactly).value(0);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(entry).center());
    }

    ProfileWorkspace* files = nullptr;
    DialogAnswerer* answerer = nullptr;
    MainWindow* window = nullptr;
    QElapsedTimer clock;
    QList<Notification> shown;
    QList<Notification> states;  // without the tunnels' own error notifications
};

QTEST_MAIN(ProcessControlTest)
#include "processcontrol_test.moc"
