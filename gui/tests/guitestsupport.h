#pragma once

#include <QByteArray>
#include <QString>

// Writes the control panel's settings store beside the test program, where the window looks for it.
// Passing an empty text removes the store.
void writeAppStore(const QByteArray& text);
QString appStorePath();

// Writes a file with the given bytes, creating its folder.
void writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
