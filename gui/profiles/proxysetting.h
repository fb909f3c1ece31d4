#ifndef VELTRAK_GUI_PROXYSETTING_H
#define VELTRAK_GUI_PROXYSETTING_H

#include <QString>

// The profile's "proxy" key as the form shows it: the address (host:port, an IPv6 host in brackets),
// the user and the password, each as typed. The profile holds them as one value,
// http://[user:password@]host:port, with user and password percent-encoded, so that any character
// typed reads back unchanged in the tunnel.
struct ProxySetting
{
    QString address;
    QString user;
    QString password;

    // No address: no proxy (the key is removed; "none" reads as no proxy too).
    bool isEmpty() const { return address.isEmpty(); }

    static ProxySetting fromProfileValue(const QString& value);
    // Empty for no address.
    QString toProfileValue() const;
};

#endif
