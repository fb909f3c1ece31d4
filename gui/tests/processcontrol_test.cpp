// Tunnels started and stopped from the window, with the state each real tunnel process tells:
// a GOST TLS server in the test, plain and TLS clients through the tunnel, and broken profiles.
#include "dialoganswerer.h"
#include "guitestsupport.h"
#include "mainwindow.h"
#include "profileworkspace.h"
#include "tunnels/profiletunnel.h"
#include "unixsignals.h"

#include "loopback_port.h"
#include "test_certs.h"
#include "tls_test_server.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QFileDialog>
#include <QComboBox>
#include <QPushButton>
#include <QApplication>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest>

#include <memory>

#include <csignal>
#include <cerrno>
#include <sys/types.h>

namespace {

struct Notification
{
    QString title;
    QString text;
};

} // namespace

// The profiles of init() each lead to one outcome: Busy finds its local port taken, Down has no
// server behind its remote port, Good reaches the TLS server shared by all tests. start() and
// click() work the window's own widgets; label(), stateText() and countNotified() read back what
// the user would be told.
class ProcessControlTest : public QObject
{
    Q_OBJECT

private slots:
    // Child processes inherit this environment, so the certificate store has to be set before the
    // first tunnel starts. The server is made once and keeps its port for all tests.
    void initTestCase()
    {
        const auto& certs = veltrak::test::generated_test_certs();
        qputenv("VELTRAK_CERT_STORE", QByteArray::fromStdString(certs.store));
        server = std::make_unique<veltrak::test::tls_test_server>(veltrak::test::gost_client_auth_server_options());
    }
    void cleanupTestCase() { server.reset(); }

    void init()
    {
        // Both ports are merely free at this moment: the Good tunnel binds the first, and nothing
        // listens on the second, so connections to it are refused. busy takes a port of the
        // system's choice and holds it until cleanup().
        goodPort = veltrak::test::free_loopback_port();
        downPort = veltrak::test::free_loopback_port();
        busy.listen(QHostAddress::LocalHost);
        const QByteArray local = "local-host = 127.0.0.1\n";
        // The order of the sections matters: Good is third, and
        // profilesMarkedForThePanelStartWithIt() selects it as row 2. Busy fails at its local
        // port, so its remote port 9 matters just for the title of its notice.
        files = new ProfileWorkspace(
            "[Busy]\nremote-host = 127.0.0.1\nremote-port = 9\n" + local +
            "local-port = " + QByteArray::number(busy.serverPort()) + "\n\n" +
            "[Down]\nremote-host = 127.0.0.1\nremote-port = " + QByteArray::number(downPort) + "\n" + local +
            "local-port = " + QByteArray::number(veltrak::test::free_loopback_port()) + "\n\n" +
            "[Good]\nremote-host = 127.0.0.1\nremote-port = " + QByteArray::number(server->port()) + "\n" +
            "cn = localhost\n" + local + "local-port = " + QByteArray::number(goodPort) + "\n");
        answerer = new DialogAnswerer(this);
        window = new MainWindow;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The list is a member and would otherwise carry the last test's notices over.
        shown.clear();
        connect(window, &MainWindow::trayMessageShown, this, [this](const QString& title, const QString& text) {
            shown.append({title, text});
        });
    }
    void cleanup()
    {
        if (QTest::currentTestFailed())
            for (const Notification& n : qAsConst(shown))
                qWarning("shown: %s | %s", qPrintable(n.title), qPrintable(n.text));

        // Deleted before the log is printed and the files go, since its tunnels may still be using
        // both. terminationSignalsEndThePanelAndItsTunnels() leaves a null pointer here, which
        // delete accepts.
        delete window;
        window = nullptr;
        if (QTest::currentTestFailed())
            qWarning("%s", readFile(workDir() + QStringLiteral("/logs/Good.log")).constData());
        delete answerer;
        delete files;
        // Closed so that the next init() can listen again; a server that is already listening
        // refuses a second listen().
        busy.close();
        // Tests count lines in the error file, so each has to begin without the folder of the one
        // before.
        QDir(workDir()).removeRecursively();
    }

    void goodTunnelCountsItsConnections()
    {
        start(QStringLiteral("Good"));
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (0 подключений)"), 15000);
        ProfileTunnel* tunnel = window->tunnelFor(QStringLiteral("Good"));
        QCOMPARE(tunnel->process()->arguments(),
                 QStringList({"--config", files->profilePath(), "-s", "Good", "--status"}));
        // It runs in the user's own folder, not beside the program.
        QCOMPARE(QDir(tunnel->process()->workingDirectory()), QDir(workDir()));
        // 0x0077 is Qt's read, write and execute bits for the group (0x0070) and for others
        // (0x0007): the folder must grant none of them.
        QCOMPARE(QFileInfo(workDir()).permissions() & 0x0077, QFile::Permissions());

        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, goodPort);
        QVERIFY(plain.waitForConnected(5000));
        plain.write("through the tunnel");
        QByteArray echoed;
        // The expression is run again at each try, so an answer that comes in pieces adds up:
        // "through" first, then " the tunnel". Once the whole answer is in, a further run appends
        // nothing.
        QTRY_COMPARE_WITH_TIMEOUT(echoed += plain.readAll(), QByteArray("through the tunnel"), 15000);
        // The noun follows the Russian number forms: 0 подключений, 1 подключение, 2 подключения.
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (1 подключение)"), 5000);
        QVERIFY(trayToolTip().contains(QStringLiteral("Good: Работает (1 подключение)")));

        // Local TLS with the certificate the panel made: a client that trusts it gets through.
        const QString cert = workDir() + QStringLiteral("/certs/localhost.crt");
        QVERIFY(notified(QStringLiteral("Good (127.0.0.1:") + QString::number(server->port()) + ")", cert));
        QSslSocket tls;
        QSslConfiguration config = tls.sslConfiguration();
        // The list of authorities is replaced, not extended, so the handshake succeeds only with
        // the panel's certificate. The configuration has to be set before connecting.
        config.setCaCertificates(QSslCertificate::fromPath(cert));
        tls.setSslConfiguration(config);
        // The address, not the name: no resolver between the test and loopback; the name is the
        // certificate's.
        tls.connectToHostEncrypted(QHostAddress(QHostAddress::LocalHost).toString(), goodPort,
                                   QStringLiteral("localhost"));
        QVERIFY2(tls.waitForEncrypted(15000), qPrintable(tls.errorString()));
        tls.write("over local TLS");
        echoed.clear();
        QTRY_COMPARE_WITH_TIMEOUT(echoed += tls.readAll(), QByteArray("over local TLS"), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (2 подключения)"), 5000);

        plain.disconnectFromHost();
        tls.disconnectFromHost();
        // A client's end is not the server's: the tunnel still waits for the server (up to its quiet
        // minute) before the connection counts as closed.
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (0 подключений)"), 80000);
        QCOMPARE(item("Good")->toolTip(), QStringLiteral("Работает (0 подключений)"));

        // The click returns when the tunnel has ended, so the time measured around it is the time
        // of the stop, and the label can be compared at once.
        QElapsedTimer stopping;
        stopping.start();
        click("btnStop");
        QVERIFY2(stopping.elapsed() < 3000, "ended on request, not killed after the grace period");
        QCOMPARE(label(), QStringLiteral("Остановлен"));
        const QByteArray log = readFile(workDir() + QStringLiteral("/logs/Good.log"));
        QVERIFY2(log.contains("accept connections on 127.0.0.1"), log.constData());
        // Notices are shown one after another, so this one may have to wait for earlier ones.
        QTRY_VERIFY_WITH_TIMEOUT(
            notified(QStringLiteral("Good (127.0.0.1:"), QStringLiteral("Подключение Good было остановлено")), 7000);
    }

    void failingConnectionsAreNamedKeptAndMarked()
    {
        start(QStringLiteral("Down"));
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (0 подключений)"), 15000);
        const QString title = QStringLiteral("Down (127.0.0.1:%1)").arg(downPort);
        QCOMPARE(trayIconInError(), false);

        // The tunnel accepts the local client whether or not the server can be reached, so
        // connecting succeeds and the failure shows as the tunnel closing the client. Waiting for
        // that close keeps the two attempts apart and gives two errors.
        for (int i = 0; i < 2; ++i) {
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, localPortOf("Down"));
            QVERIFY(client.waitForConnected(5000));
            client.write("hello");
            QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState, 15000);
        }
        // The cause and the fix in Russian; the tunnel's own words stay in the error file.
        const QString cause =
            QStringLiteral("Сервер 127.0.0.1:%1 не принимает подключения: проверьте адрес и порт сервера")
                .arg(downPort);
        QTRY_VERIFY_WITH_TIMEOUT(stateText("Down").startsWith(QStringLiteral("Ошибка: ") + cause), 10000);
        QCOMPARE(errorsShown(), 2);
        QVERIFY(trayIconInError());
        QVERIFY(trayToolTip().contains(QStringLiteral("Down: Ошибка: ") + cause));
        // Errors that come while a notice of the tunnel waits join it: at least one balloon, and
        // never one error split over two or two errors in one.
        QTRY_VERIFY_WITH_TIMEOUT(countNotified(title, cause) >= 1, 8000);
        for (const Notification& n : qAsConst(shown))
            QVERIFY2(n.text.count(QStringLiteral("не принимает")) <= 1, qPrintable(n.text));

        // The error file of the panel names the profile, one line per error, with its time.
        const QByteArray errors = readFile(workDir() + QStringLiteral("/veltrak-gui-errors.log"));
        QCOMPARE(errors.count("[Down] 127.0.0.1:"), 2);
        // Two line ends for two errors: no error is spread over several lines.
        QCOMPARE(errors.count('\n'), 2);
    }

    void startFailureIsOneError()
    {
        start(QStringLiteral("Busy"));
        QTRY_VERIFY_WITH_TIMEOUT(label().startsWith(QStringLiteral("Ошибка: ")), 15000);
        QVERIFY2(stateText("Busy").startsWith(QStringLiteral("Ошибка: Порт %1 занят другой программой: выберите "
                                                             "другой порт")
                                                  .arg(localPortOf("Busy"))),
                 qPrintable(stateText("Busy")));
        QCOMPARE(item("Busy")->toolTip(), stateText("Busy"));
        // The exit follows the error: still one notice.
        QTRY_VERIFY_WITH_TIMEOUT(!window->tunnelFor(QStringLiteral("Busy"))->isRunning(), 15000);
        QCOMPARE(countNotified(QStringLiteral("Busy (127.0.0.1:9)"), QString()), 1);
        QVERIFY(trayIconInError());
    }

    void programThatDiesTellsItsErrorStream()
    {
        // The script takes the place of the tunnel program. printf writes no line end, so the
        // panel has to take an unfinished last line from the error stream. The bracket expected
        // after the text shows that the panel adds something of its own.
        writeFile(files->programPath(), "#!/bin/sh\nprintf 'Error: shown' >&2\nexit 1\n");
        start(QStringLiteral("Good"));
        QTRY_VERIFY_WITH_TIMEOUT(label().startsWith(QStringLiteral("Ошибка: Error: shown (")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(countNotified(QStringLiteral("Good (127.0.0.1:"), QStringLiteral("Error: shown")), 1,
                                  5000);
    }

    void profilesMarkedForThePanelStartWithIt()
    {
        // The marks take effect when a window is built, so the one from init() goes, the key is
        // put in right below the section's name, and a second window reads the file. No button is
        // clicked: a running Good tunnel proves the mark.
        delete window;
        QByteArray text = files->profileText();
        text.replace("[Good]\n", "[Good]\npanel-autostart = 1\n");
        writeFile(files->profilePath(), text);
        window = new MainWindow;
        QTRY_VERIFY_WITH_TIMEOUT(window->tunnelFor(QStringLiteral("Good"))->state() == ProfileTunnel::State::Running,
                                 15000);
        QVERIFY(!window->tunnelFor(QStringLiteral("Down"))->isRunning());
        QVERIFY(window->findChild<QCheckBox*>(QStringLiteral("cbAutostart")) != nullptr);
        // Busy, Down, Good: row 2 is Good, and selecting it brings its settings into the form.
        groupsList(*window)->setCurrentRow(2);
        QVERIFY(window->findChild<QCheckBox*>(QStringLiteral("cbAutostart"))->isChecked());
    }

    // Logout, `systemctl --user stop`, `kill` or a closed terminal end the panel; its tunnels end
    // with it instead of holding their ports for a panel that no longer knows them.
    void terminationSignalsEndThePanelAndItsTunnels_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void terminationSignalsEndThePanelAndItsTunnels()
    {
        QFETCH(int, signalNumber);
        // The window of this process goes first, so that the panel started below is the one that
        // runs Good and holds goodPort. Set to null because cleanup() deletes the pointer again.
        delete window;
        window = nullptr;
        QByteArray text = files->profileText();
        text.replace("[Good]\n", "[Good]\npanel-autostart = 1\n");
        writeFile(files->profilePath(), text);
        // The panel reads the settings store beside itself: the one this test wrote.
        const QString panel = QCoreApplication::applicationDirPath() + QStringLiteral("/veltrak-gui");
        // QFile::copy() does not overwrite, so a copy left by an earlier row or run has to go
        // first.
        QFile::remove(panel);
        QVERIFY(QFile::copy(QStringLiteral(VELTRAK_GUI_PROGRAM), panel));

        QProcess panelProcess;
        panelProcess.setProcessChannelMode(QProcess::ForwardedChannels);
        panelProcess.start(panel, QStringList());
        QVERIFY(panelProcess.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(acceptsConnections(goodPort), 15000);
        // Taken before the signal: once the panel is gone, /proc no longer links the tunnel to it.
        // One child, since only Good is marked.
        const QList<qint64> children = childrenOf(panelProcess.processId());
        QCOMPARE(children.size(), 1);

        QVERIFY(::kill(pid_t(panelProcess.processId()), signalNumber) == 0);
        QVERIFY(panelProcess.waitForFinished(15000));
        // NormalExit with 0 means the panel caught the signal and left by itself; a process ended
        // by the signal's default action is reported as CrashExit.
        QCOMPARE(panelProcess.exitStatus(), QProcess::NormalExit);
        QCOMPARE(panelProcess.exitCode(), 0);
        // Signal 0 delivers nothing and just tests whether the process exists. ESRCH says it does
        // not, while another error such as EPERM would not prove that.
        QVERIFY2(::kill(pid_t(children[0]), 0) != 0 && errno == ESRCH, "the tunnel outlived the panel");
        QTcpServer reuse;
        QVERIFY2(reuse.listen(QHostAddress::LocalHost, goodPort), "the tunnel's port is still taken");
        QFile::remove(panel);
    }

    // No one is there to answer a dialog: edits stay unsaved and the error file says so.
    void signalDoesNotWaitForUnsavedEdits()
    {
        // The watch has to exist before the signal is sent, or SIGTERM would end the test program
        // itself.
        UnixSignals signalWatch;
        QVERIFY(signalWatch.isWatching());
        connect(&signalWatch, &UnixSignals::terminationRequested, window,
                [this] { window->endUnattended(QStringLiteral("Terminated")); });
        start(QStringLiteral("Good"));
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (0 подключений)"), 15000);
        ProfileTunnel* tunnel = window->tunnelFor(QStringLiteral("Good"));
        const QByteArray before = files->profileText();
        // Leaves an unsaved edit in the form; the profile file must still equal its earlier
        // content after the end.
        window->findChild<QLineEdit*>(QStringLiteral("leRemoteHost"))->setText(QStringLiteral("edited.example"));

        QVERIFY(::kill(::getpid(), SIGTERM) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(!tunnel->isRunning(), 10000);
        QVERIFY(answerer->seen.isEmpty());
        QCOMPARE(files->profileText(), before);
        const QByteArray errors = readFile(workDir() + QStringLiteral("/veltrak-gui-errors.log"));
        QVERIFY2(errors.contains("[Good] Terminated: изменения подключения Good не сохранены"), errors.constData());
        QTcpServer reuse;
        QVERIFY(reuse.listen(QHostAddress::LocalHost, goodPort));
    }

    // Saving a running profile offers the restart; the restart tells its stop, then its start.
    void savingARunningProfileOffersTheRestart()
    {
        start(QStringLiteral("Good"));
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (0 подключений)"), 15000);
        ProfileTunnel* tunnel = window->tunnelFor(QStringLiteral("Good"));
        // The process number tells a restarted tunnel from one that never stopped; the label reads
        // the same for both.
        const qint64 first = tunnel->process()->processId();
        window->findChild<QComboBox*>(QStringLiteral("cbLogLevel"))->setCurrentIndex(3);
        // Queued before the click, since click() does not return until the question is answered.
        answerer->queueButton(QMessageBox::Yes);
        click("btnSave");
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(answerer->seen[0].title, QStringLiteral("Подключение активно"));
        QCOMPARE(answerer->seen[0].text,
                 QStringLiteral("Настройки вступят в силу после перезапуска подключения. Перезапустить его сейчас?"));
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (0 подключений)"), 15000);
        QVERIFY(tunnel->process()->processId() != first);
        const QString title = QStringLiteral("Good (127.0.0.1:%1)").arg(server->port());
        // The second start is the last of the three notices, so once it is shown the list is
        // complete.
        QTRY_VERIFY_WITH_TIMEOUT(countNotified(title, QStringLiteral("было запущено")) == 2, 12000);
        QStringList order;
        // section() drops the first three words: "Подключение Good было запущено" becomes
        // "запущено".
        for (const Notification& n : qAsConst(shown))
            if (n.title == title && n.text.startsWith(QStringLiteral("Подключение Good было")))
                order << n.text.section(QLatin1Char(' '), 3);
        QCOMPARE(order, QStringList({"запущено", "остановлено", "запущено"}));
    }

    // An untrusted root is said in Russian and trusted from the panel: the next connection goes through.
    void untrustedRootIsFixedFromThePanel()
    {
        const auto& certs = veltrak::test::generated_test_certs();
        // The test adds a root to the store, so it works on a copy and leaves the shared one as it
        // is for the other tests.
        QTemporaryDir store;
        QVERIFY(store.isValid());
        for (const char* folder : {"MY", "ROOT"})
            for (const QString& name :
                 QDir(QString::fromStdString(certs.store) + QLatin1Char('/') + folder).entryList(QDir::Files)) {
                QDir().mkpath(store.filePath(QLatin1String(folder)));
                QVERIFY(QFile::copy(QString::fromStdString(certs.store) + QLatin1Char('/') + folder + QLatin1Char('/') +
                                        name,
                                    store.filePath(QLatin1String(folder) + QLatin1Char('/') + name)));
                QFile::setPermissions(store.filePath(QLatin1String(folder) + QLatin1Char('/') + name),
                                      QFile::ReadOwner | QFile::WriteOwner);
            }
        const QByteArray sharedStore = qgetenv("VELTRAK_CERT_STORE");
        // A tunnel takes the variable over when it starts, so it is set before that; sharedStore
        // brings the old value back at the end.
        qputenv("VELTRAK_CERT_STORE", QFile::encodeName(store.path()));
        auto options = veltrak::test::gost_client_auth_server_options();
        options.cert_file = certs.file("server-untrusted-chain.pem");
        options.key_file = certs.file("server-untrusted.key");
        veltrak::test::tls_test_server untrusted(options);
        const quint16 local = veltrak::test::free_loopback_port();
        delete window;
        QFile profile(files->profilePath());
        QVERIFY(profile.open(QIODevice::Append));
        profile.write("\n[Untrusted]\nremote-host = 127.0.0.1\nremote-port = " + QByteArray::number(untrusted.port()) +
                      "\ncn = localhost\nlocal-host = 127.0.0.1\nlocal-port = " + QByteArray::number(local) + "\n");
        // Closing writes out what is still buffered, and the window built next reads the file.
        profile.close();
        window = new MainWindow;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The connection made in init() went with the old window.
        connect(window, &MainWindow::trayMessageShown, this, [this](const QString& title, const QString& text) {
            shown.append({title, text});
        });

        start(QStringLiteral("Untrusted"));
        QTRY_COMPARE_WITH_TIMEOUT(label(), QStringLiteral("Работает (0 подключений)"), 15000);
        auto* addRoot = window->findChild<QPushButton*>(QStringLiteral("btnAddRoot"));
        // isHidden() tells whether the button itself is hidden, whatever the state of its parents.
        QVERIFY(addRoot->isHidden());
        // True only if exactly "hello" comes back. The loop ends at five bytes, when the
        // connection is closed, or after 10 s of silence. The socket waits do not run the event
        // loop, so the panel gets to handle a failure later, in the QTRY checks.
        const auto echoes = [local] {
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, local);
            if (!client.waitForConnected(5000))
                return false;
            client.write("hello");
            QByteArray answer;
            while (answer.size() < 5 && client.waitForReadyRead(10000))
                answer += client.readAll();
            return answer == "hello";
        };
        QVERIFY(!echoes());
        const QString cause =
            QStringLiteral("Сервер предъявил сертификат, которому нет доверия: добавьте корневой сертификат банка");
        QTRY_VERIFY_WITH_TIMEOUT(stateText("Untrusted").startsWith(QStringLiteral("Ошибка: ") + cause), 10000);
        QVERIFY(!addRoot->isHidden());
        QVERIFY(!window->findChild<QPushButton*>(QStringLiteral("btnDetails"))->isHidden());
        QTRY_VERIFY_WITH_TIMEOUT(notified(QStringLiteral("Untrusted (127.0.0.1:"), cause), 12000);

        // The file dialog, then the question with the certificate (yes), then the confirmation.
        QTimer chooser;
        connect(&chooser, &QTimer::timeout, this, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                chooser.stop();
                dialog->selectFile(QString::fromStdString(certs.file("ca-untrusted.crt")));
                // accept() is protected in QFileDialog but public in QDialog; the call through the
                // base still reaches QFileDialog's version.
                static_cast<QDialog*>(dialog)->accept();
            }
        });
        chooser.start(10);
        // One button for the question; the second dialog seen is the confirmation.
        answerer->queueButton(QMessageBox::Yes);
        addRoot->click();
        QCOMPARE(answerer->seen.size(), 2);
        QVERIFY2(answerer->seen[0].text.contains(QStringLiteral("CN=Veltrak Untrusted GOST CA")),
                 qPrintable(answerer->seen[0].text));
        QVERIFY(answerer->seen[0].text.contains(QStringLiteral("SHA-256: ")));
        QVERIFY(answerer->seen[1].text.startsWith(QStringLiteral("Корневой сертификат добавлен")));

        // No start is clicked in between: the next connection has to find the new root.
        QVERIFY(echoes());
        // The error is cleared when the good connection closes, after the tunnel's wait for the server.
        QTRY_VERIFY_WITH_TIMEOUT(stateText("Untrusted").startsWith(QStringLiteral("Работает")), 80000);
        // The server and the store are local and gone before cleanup() deletes the window, so the
        // tunnel is stopped while both still exist.
        window->tunnelFor(QStringLiteral("Untrusted"))->stop();
        qputenv("VELTRAK_CERT_STORE", sharedStore);
    }

    void missingProgram()
    {
        // The file goes after the window was built, so the panel has to notice its absence at the
        // click.
        QFile::remove(files->programPath());
        click("btnStart");
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(answerer->seen[0].title, QStringLiteral("Невозможно запустить процесс"));
    }

private:
    static bool acceptsConnections(quint16 port)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(500);
    }
    // Finds children through Linux's /proc, which also holds entries that are not process numbers,
    // such as self; these are skipped.
    static QList<qint64> childrenOf(qint64 parent)
    {
        QList<qint64> children;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& entry : entries) {
            bool isPid = false;
            const qint64 pid = entry.toLongLong(&isPid);
            if (!isPid)
                continue;
            // "pid (name) state ppid ...": the name may hold spaces, so fields count from its end.
            const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
            // "12 (a b) S 7 12" is cut after the last bracket and one space to "S 7 12", so field
            // 1 is the parent, 7. An empty text, as from a process that ended meanwhile, gives a
            // single field, which the size check drops.
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields[1].toLongLong() == parent)
                children.append(pid);
        }
        return children;
    }
    // cleanup() deletes this folder with all it holds, so XDG_STATE_HOME has to name a place made
    // for the tests.
    static QString workDir() { return qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/veltrak"); }
    QString label() const
    {
        // The state as the user reads it, without its colour.
        QTextDocument text;
        text.setHtml(window->findChild<QLabel*>(QStringLiteral("lblConnState"))->text());
        return text.toPlainText();
    }
    QString stateText(const char* profile) const { return window->tunnelFor(QLatin1String(profile))->stateText(); }
    int errorsShown() const { return window->findChild<QListWidget*>(QStringLiteral("lwErrors"))->count(); }
    QString trayToolTip() const { return window->findChild<QSystemTrayIcon*>()->toolTip(); }
    // A property that was never set reads as false.
    bool trayIconInError() const { return window->findChild<QSystemTrayIcon*>()->property("error").toBool(); }
    // Takes the first local-port after the section's name, so each section needs its own. The key
    // with its equals sign and spaces is 13 characters: found at 100 with the line end at 118, it
    // leaves 118 - 100 - 13 = 5 digits.
    quint16 localPortOf(const char* name) const
    {
        const QByteArray text = files->profileText();
        const int section = text.indexOf("[" + QByteArray(name) + "]");
        const int key = text.indexOf("local-port = ", section);
        return quint16(text.mid(key + 13, text.indexOf('\n', key) - key - 13).toUInt());
    }
    // Titles are matched from their start and texts anywhere, so a caller can leave out the port
    // or the rest of a long message.
    int countNotified(const QString& titleStart, const QString& textPart) const
    {
        int count = 0;
        for (const Notification& n : shown)
            if (n.title.startsWith(titleStart) && n.text.contains(textPart))
                ++count;
        return count;
    }
    bool notified(const QString& titleStart, const QString& textPart) const
    {
        return countNotified(titleStart, textPart) > 0;
    }
    // Null if the list has no such profile.
    QListWidgetItem* item(const char* name) const
    {
        return groupsList(*window)->findItems(QString::fromUtf8(name), Qt::MatchExactly).value(0);
    }
    void click(const char* button) const { window->findChild<QAbstractButton*>(QLatin1String(button))->click(); }
    // btnStart acts on the profile selected in the list, so the selection comes first.
    void start(const QString& name) const
    {
        QListWidget* list = groupsList(*window);
        list->setCurrentItem(list->findItems(name, Qt::MatchExactly).value(0));
        click("btnStart");
    }

    std::unique_ptr<veltrak::test::tls_test_server> server;
    QTcpServer busy;
    quint16 goodPort = 0;
    quint16 downPort = 0;
    ProfileWorkspace* files = nullptr;
    DialogAnswerer* answerer = nullptr;
    MainWindow* window = nullptr;
    QList<Notification> shown;
};

QTEST_MAIN(ProcessControlTest)
#include "processcontrol_test.moc"
