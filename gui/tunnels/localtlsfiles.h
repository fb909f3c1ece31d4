#pragma once

#include <QString>
#include <QStringList>

// The files of the tunnel's local TLS side that a profile gets when it names none:
// certs/localhost.crt, certs/localhost.key and certs/dh.pem in the tunnels' folder.
struct LocalTlsFiles
{
    QString cert;
    QString key;
    QString dh;
};

LocalTlsFiles defaultLocalTlsFiles(const QString& workDir);

// Makes the missing default files: a self-signed certificate for localhost, 127.0.0.1 and ::1
// with its key (only when both are missing: a lone one cannot be matched), and DH parameters.
// Existing files are never touched. Returns the files made; `error` tells a failure.
QStringList createMissingLocalTlsFiles(const LocalTlsFiles& files, QString* error);
