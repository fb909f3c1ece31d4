// The window's frame: notification-area icon and menu, notification queue, about window,
// hiding and showing, and the question before the program ends with tunnels running.
#include "aboutwidget.h"
#include "dialoganswerer.h"
#include "guitestsupport.h"
#include "mainwindow.h"
#include "tunnels/profiletunnel.h"
#include "notifications/notificationqueue.h"
#include "settings/qmainsettings.h"

#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QtTest>

// Each test gets its own window on a store with one profile, A, and works the window through its
// tray menu by entry number: 0 shows it, 1 opens the settings, 2 the about window, 3 ends the
// program. trayMenu() checks that order, so a changed menu means new numbers in the other tests
// too.
class MainWindowFrameTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row. The profile and the store that names it are on disk
    // before MainWindow is built, and its section name, A, is the one startStandIn() asks for.
    void init()
    {
        QVERIFY(files.isValid());
        const QString profile = files.filePath(QStringLiteral("veltrak.conf"));
        writeFile(profile, "[A]\nremote-host = h\n");
        writeAppStore("[Files]\nconfig=" + profile.toUtf8() + "\nprogram=/bin/sh\n");
        answerer = new DialogAnswerer(this);
        window = new MainWindow;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }
    // Window first, answerer second, so a dialog raised while the window goes still meets its
    // answerer. The answerer has a parent, but without the explicit delete those of earlier tests
    // would live on beside the new one.
    void cleanup()
    {
        delete window;
        delete answerer;
    }
    void cleanupTestCase() { writeAppStore(QByteArray()); }

    void trayMenu()
    {
        QMenu* menu = window->findChild<QSystemTrayIcon*>()->contextMenu();
        QStringList entries;
        for (QAction* action : menu->actions())
            entries << action->text();
        QCOMPARE(entries, QStringList({"Показать", "Настройки", "О Программе...", "Выход"}));
        QSystemTrayIcon* icon = window->findChild<QSystemTrayIcon*>();
        QCOMPARE(icon->contextMenu(), menu);
        QVERIFY(icon->isVisible());
        QVERIFY(!icon->icon().isNull());
        // QIcon never enlarges a pixmap, so asking for 512×512 gives an image of up to that size
        // back at its own size. Both sides are converted to one format because images of different
        // formats do not compare equal.
        QCOMPARE(icon->icon().pixmap(512, 512).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 QImage(":/img/images/veltrak.png").convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }

    // Three notices queued 100 ms apart must come out in order and about 3 s apart. Each is stored
    // with the milliseconds since the clock started, so one list serves for both checks.
    void notificationQueue()
    {
        QList<QPair<QString, qint64>> shown;
        QElapsedTimer clock;
        clock.start();
        connect(window, &MainWindow::trayMessageShown, this, [&](const QString& title, const QString& text) {
            shown.append({title + "|" + text, clock.elapsed()});
        });

        for (const char* n : {"1", "2", "3"}) {
            window->findChild<NotificationQueue*>()->enqueue(QStringLiteral("title ") + n, QStringLiteral("text ") + n);
            // Arrivals 100 ms apart, while the first is still shown, are the case under test.
            QTest::qWait(100);
        }
        // Two gaps just under the upper limit checked below put the third notice at nearly 7.9 s,
        // so 9 s is enough for a run that can still pass.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, 9000);

        QCOMPARE(shown[0].first, QStringLiteral("title 1|text 1"));
        QCOMPARE(shown[1].first, QStringLiteral("title 2|text 2"));
        QCOMPARE(shown[2].first, QStringLiteral("title 3|text 3"));
        QVERIFY2(shown[0].second < 100, "the first notification is shown at once");
        for (int i = 1; i < 3; ++i) {
            const qint64 gap = shown[i].second - shown[i - 1].second;
            // Times of 20, 3025 and 6030 ms give two gaps of 3005 and pass. The lower limit leaves
            // 100 ms for a timer that fires early, the upper one 900 ms for a slow machine.
            QVERIFY2(gap >= 2900 && gap < 3900, qPrintable(QString::number(gap)));
        }
        QCOMPARE(window->findChild<NotificationQueue*>()->waiting(), 0);
    }

    // A stop and the start after it (a restart) are two notices, in order; only warnings of one
    // title join.
    void informationIsNeverMerged()
    {
        // The first warning is out before the others arrive, so nothing can join it. The two
        // informational ones keep their places, and of the two warnings left the later text
        // replaces the earlier: five notices in, four out.
        QStringList shown;
        connect(window, &MainWindow::trayMessageShown, this,
                [&](const QString&, const QString& text) { shown << text; });
        auto* queue = window->findChild<NotificationQueue*>();
        queue->enqueue(QStringLiteral("A"), QStringLiteral("first"), QSystemTrayIcon::Warning);
        queue->enqueue(QStringLiteral("A"), QStringLiteral("stopped"), QSystemTrayIcon::Information);
        queue->enqueue(QStringLiteral("A"), QStringLiteral("started"), QSystemTrayIcon::Information);
        queue->enqueue(QStringLiteral("A"), QStringLiteral("error 1"), QSystemTrayIcon::Warning);
        queue->enqueue(QStringLiteral("A"), QStringLiteral("error 2"), QSystemTrayIcon::Warning);
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 4, 5 * NotificationQueue::shownMs);
        QCOMPARE(shown, QStringList({"first", "stopped", "started", "error 2"}));
    }

    // The window fits a 1024×600 screen: the form scrolls instead of setting the window's height.
    void fitsASmallScreen()
    {
        // The layout's own minimum and an explicitly set one both bind the window, so the larger
        // of the two in each direction is measured. The limit of 560 keeps 40 of the 600 pixels
        // free.
        const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
        QVERIFY2(least.width() <= 1024 && least.height() <= 600 - 40,
                 qPrintable(QStringLiteral("%1×%2").arg(least.width()).arg(least.height())));
        window->resize(1000, 520);
        QVERIFY(window->height() <= 560);
    }

    // Without a notification area the settings and the about window are still reached.
    void menusReachSettingsAndAbout()
    {
        // The entries of both menus go into one list as text, bar, shortcut, so an entry without a
        // shortcut ends in the bar.
        QStringList titles;
        QStringList entries;
        for (QAction* menu : window->menuBar()->actions()) {
            titles << menu->text();
            for (QAction* action : menu->menu()->actions())
                if (!action->isSeparator())
                    entries << action->text() + QLatin1Char('|') + action->shortcut().toString();
        }
        QCOMPARE(titles, QStringList({"Подключение", "Программа"}));
        QCOMPARE(entries, QStringList({"Добавить…|Ctrl+N", "Переименовать|F2", "Удалить|Del", "Сохранить|Ctrl+S",
                                       "Настройки|", "О Программе...|", "Выход|"}));
    }

    void minimiseWithoutNotificationArea()
    {
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this platform has a notification area");
        window->showMinimized();
        // The state change is handled within showMinimized(); the window got there.
        QVERIFY(window->isMinimized());
        // Nothing could bring a hidden window back, so it stays on the taskbar.
        QVERIFY(window->isVisible());
    }

    void showFromTray_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("shows");
        QTest::newRow("menu entry") << "menu" << true;
        QTest::newRow("double click") << "double" << true;
        QTest::newRow("single click") << "single" << false;
        QTest::newRow("middle click") << "middle" << false;
    }

    void showFromTray()
    {
        QFETCH(QString, how);
        QFETCH(bool, shows);
        // Minimised and then hidden, so a way that shows the window has to undo both states.
        window->showMinimized();
        window->hide();
        QSystemTrayIcon* icon = window->findChild<QSystemTrayIcon*>();
        // The test emits the signal itself, so no real notification area or mouse is needed. The
        // handler has to be done when emit returns, since the check follows at once.
        if (how == "menu")
            window->findChild<QSystemTrayIcon*>()->contextMenu()->actions().at(0)->trigger();
        else
            emit icon->activated(how == "double"   ? QSystemTrayIcon::DoubleClick
                                 : how == "single" ? QSystemTrayIcon::Trigger
                                                   : QSystemTrayIcon::MiddleClick);
        QCOMPARE(window->isVisible(), shows);
        if (shows)
            QVERIFY(!window->isMinimized());
    }

    void aboutWindows()
    {
        // trigger() returns with the modal dialog still open, so the second call opens another
        // beside it: each request makes a window of its own.
        QAction* about = window->findChild<QSystemTrayIcon*>()->contextMenu()->actions().at(2);
        about->trigger();
        about->trigger();
        const auto windows = window->findChildren<AboutWidget*>();
        QCOMPARE(windows.size(), 2);
        for (AboutWidget* w : windows) {
            QCOMPARE(w->windowTitle(), QStringLiteral("О Программе"));
            QVERIFY(w->isModal());
            QVERIFY(w->isVisible());
            w->hide();
        }
    }

    void settingsDialogKept()
    {
        QAction* settings = window->findChild<QSystemTrayIcon*>()->contextMenu()->actions().at(1);
        settings->trigger();
        // Unlike the about window, this dialog is made once and reused: after close() the same
        // pointer comes back, so closing must not delete it.
        QMainSettings* first = window->settingsDialog();
        QVERIFY(first && first->isVisible() && first->isModal());
        // While it is open, "Показать" leaves the hidden window alone.
        window->hide();
        window->findChild<QSystemTrayIcon*>()->contextMenu()->actions().at(0)->trigger();
        QVERIFY(!window->isVisible());
        first->close();
        settings->trigger();
        QCOMPARE(window->settingsDialog(), first);
        first->close();
    }

    void closeWithoutTunnels()
    {
        const int code = runEventLoopAfter([this] { window->close(); });
        QCOMPARE(code, 0);
        QVERIFY(answerer->seen.isEmpty());
        QVERIFY(!window->isVisible());
    }

    // No first, then Yes, on the same running process. Each button is queued before the loop
    // starts, since the question comes up while the loop is running. The answerer's list grows
    // over both rounds, so the second question is entry 1.
    void exitQuestion()
    {
        QProcess* tunnel = startStandIn();
        answerer->queueButton(QMessageBox::No);
        QCOMPARE(runEventLoopAfter([this] { window->close(); }), notEnded);
        QCOMPARE(answerer->seen.size(), 1);
        QCOMPARE(answerer->seen[0].kind, QStringLiteral("warning"));
        QCOMPARE(answerer->seen[0].title, QStringLiteral("Подтвердите выход"));
        QCOMPARE(answerer->seen[0].text,
                 QStringLiteral("Остались запущенные подключения, остановите все подключения и выйти?"));
        QVERIFY(window->isVisible());
        QCOMPARE(tunnel->state(), QProcess::Running);

        // "Выход" asks the same question; Yes stops the tunnel and ends the program.
        answerer->queueButton(QMessageBox::Yes);
        QAction* quit = window->findChild<QSystemTrayIcon*>()->contextMenu()->actions().at(3);
        QCOMPARE(runEventLoopAfter([quit] { quit->trigger(); }), 0);
        QCOMPARE(answerer->seen.size(), 2);
        QCOMPARE(answerer->seen[1].title, QStringLiteral("Подтвердите выход"));
        QCOMPARE(tunnel->state(), QProcess::NotRunning);
        QVERIFY(!window->isVisible());
    }

    // Qt by default ends the program when the last visible window closes. With the main window
    // hidden the about window is that last one, so notEnded shows that the default does not apply
    // here.
    void lastDialogClosedWhileHidden()
    {
        window->hide();
        window->findChild<QSystemTrayIcon*>()->contextMenu()->actions().at(2)->trigger();
        auto* about = window->findChild<AboutWidget*>();
        QVERIFY(about && about->isVisible());
        // Closing the only visible window leaves the program in the notification area.
        QCOMPARE(runEventLoopAfter([about] { about->close(); }), notEnded);
    }

private:
    // Has to differ from 0, the code of a normal end, or a program that went on could not be told
    // from one that ended.
    static constexpr int notEnded = 99;

    // Runs the application's event loop as main() does, with `action` as its first event; returns
    // its exit code, or notEnded if the program was still running a moment later.
    template <typename Action>
    int runEventLoopAfter(Action action)
    {
        // Posted rather than called directly, because a request to quit has no effect before
        // exec() runs.
        QTimer::singleShot(0, window, action);
        QTimer stillRunning;
        stillRunning.setSingleShot(true);
        // The timer is local: if the program ends sooner, it is destroyed on return and cannot end
        // a loop started later.
        connect(&stillRunning, &QTimer::timeout, qApp, [] { QCoreApplication::exit(notEnded); });
        stillRunning.start(1000);
        return QCoreApplication::exec();
    }

    // A long-running process in the place of a tunnel, so that the connection counts as running.
    QProcess* startStandIn()
    {
        // exec puts sleep in the place of the shell, so the process the tunnel holds is the very
        // one a stop has to end, with no child left over. After 30 s it ends by itself.
        const QString standIn = files.filePath(QStringLiteral("stand-in"));
        writeFile(standIn, "#!/bin/sh\nexec sleep 30\n");
        QFile::setPermissions(standIn, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ProfileTunnel* tunnel = window->tunnelFor(QStringLiteral("A"));
        tunnel->start(standIn, QString(), files.path(), QString());
        // Waits until the process is up, so the close that follows meets a running tunnel.
        tunnel->process()->waitForStarted();
        return tunnel->process();
    }

    QTemporaryDir files;
    DialogAnswerer* answerer = nullptr;
    MainWindow* window = nullptr;
};

QTEST_MAIN(MainWindowFrameTest)
#include "mainwindow_frame_test.moc"
