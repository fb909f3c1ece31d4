#include "aboutwidget.h"
#include "ui_aboutwidget.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QLocale>

namespace {
const QString versionText = QStringLiteral("1.0.1");
}

AboutWidget::AboutWidget(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui::Dialog)
{
    ui->setupUi(this);

    QString licensePath = QCoreApplication::applicationDirPath() + QStringLiteral("/license");
    licensePath += QLocale::system().name() == QLatin1String("ru_RU") ? QStringLiteral("_ru.txt")
                                                                       : QStringLiteral(".txt");
    QFile license(licensePath);
    license.open(QIODevice::ReadOnly);
    qDebug() << licensePath;
    // The QByteArray overload stops at the first NUL byte.
    ui->textBrowser->setText(QString::fromLocal8Bit(license.readAll()));
    license.close();

    ui->label->setText(ui->label->text() + QStringLiteral("версия ") + versionText);
    connect(ui->pushButton, &QPushButton::clicked, this, &QWidget::hide);
    ui->label_3->setOpenExternalLinks(true);
}

AboutWidget::~AboutWidget()
{
    delete ui;
}
