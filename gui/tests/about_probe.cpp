// Opens the about window and prints the licence text it shows, as UTF-8, for a test that runs
// this program under several system locales.
#include "aboutwidget.h"

#include <QApplication>
#include <QTextBrowser>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    AboutWidget about(nullptr);
    const QByteArray shown = about.findChild<QTextBrowser*>(QStringLiteral("textBrowser"))->toPlainText().toUtf8();
    std::fwrite(shown.constData(), 1, size_t(shown.size()), stdout);
    return 0;
}
