// The panel's Russian sentence for each kind of tunnel error, and the plural forms of counts.
#include "tunnels/tunneltexts.h"

#include <QJsonDocument>
#include <QtTest>

// Two data-driven tests and one plain one. Each slot ending in _data fills a table, and Qt Test
// runs the slot of the same name without the suffix once per row. The texts are compared whole, so
// a change of wording in the panel has to be made here too.
class TunnelTextsTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots. The sentences with counts need the
    // translation for their Russian plural forms, so it has to be in place before a row is
    // checked.
    void initTestCase() { TunnelTexts::installTranslation(); }

    // Each row pairs an event as JSON text with the full sentence expected for it. Where one kind
    // has several rows, another field of the event selects the sentence or changes a part of it.
    void explainsEachKind_data()
    {
        QTest::addColumn<QByteArray>("event");
        QTest::addColumn<QString>("expected");
        // The values go in the order of the columns above, and their types must match: the JSON
        // stays raw bytes for the test to parse, and the Russian text is decoded from UTF-8.
        const auto row = [](const char* name, const char* json, const char* text) {
            QTest::newRow(name) << QByteArray(json) << QString::fromUtf8(text);
        };
        row("untrusted_root", "{\"kind\":\"untrusted_root\",\"subject\":\"bank.example\",\"issuer\":\"Bank CA\"}",
            "Сервер предъявил сертификат, которому нет доверия: добавьте корневой сертификат банка");
        // The sentence takes both names from the event: the one in the certificate comes first,
        // the expected one second.
        row("name_mismatch", "{\"kind\":\"name_mismatch\",\"expected\":\"other.example\",\"names\":[\"bank.example\"]}",
            "Имя в сертификате сервера (bank.example) не совпадает с ожидаемым (other.example): проверьте поле "
            "«Имя сервера»");
        // With several names in the certificate, the list is joined by a comma and a space:
        // a.example and b.example become "a.example, b.example".
        row("name_mismatch_two_names",
            "{\"kind\":\"name_mismatch\",\"expected\":\"x.example\",\"names\":[\"a.example\",\"b.example\"]}",
            "Имя в сертификате сервера (a.example, b.example) не совпадает с ожидаемым (x.example): проверьте поле "
            "«Имя сервера»");
        // The end of validity is in the past, so the sentence gives that date as day.month.year.
        // Noon UTC falls on the same day in zones from UTC-12 up to just below UTC+12, so
        // 01.01.2021 fits both UTC and such a local time.
        row("server_cert_expired",
            "{\"kind\":\"server_cert_expired\",\"not_before\":\"2020-01-01T00:00:00Z\",\"not_after\":\"2021-01-01T12:"
            "00:00Z\"}",
            "Срок действия сертификата сервера истёк 01.01.2021: обратитесь в банк или проверьте дату на компьютере");
        // The kind is the same as in the row above, but here the validity starts in the future.
        // The sentence must then name the start, 01.01.2999, and not speak of an expired
        // certificate.
        row("server_cert_not_yet_valid",
            "{\"kind\":\"server_cert_expired\",\"not_before\":\"2999-01-01T12:00:00Z\",\"not_after\":\"3000-01-01T00:"
            "00:00Z\"}",
            "Сертификат сервера начнёт действовать только 01.01.2999: проверьте дату и время на компьютере");
        // For a rejected client certificate the alert selects the advice. This row and the next
        // have sentences of their own; the third, bad_certificate, expects general advice.
        row("client_cert_rejected_expired", "{\"kind\":\"client_cert_rejected\",\"alert\":\"certificate_expired\"}",
            "Сервер отклонил сертификат клиента: срок его действия истёк. Получите новый сертификат в банке и "
            "выберите его кнопкой «Выбрать…»");
        row("client_cert_rejected_unknown_ca", "{\"kind\":\"client_cert_rejected\",\"alert\":\"unknown_ca\"}",
            "Сервер не знает издателя сертификата клиента: выберите сертификат, выданный этим банком, кнопкой "
            "«Выбрать…»");
        row("client_cert_rejected_other", "{\"kind\":\"client_cert_rejected\",\"alert\":\"bad_certificate\"}",
            "Сервер отклонил сертификат клиента: выберите другой сертификат кнопкой «Выбрать…» или обратитесь в банк");
        // The number comes from the length of the candidates array: two entries give "2
        // сертификата", the plural form for 2.
        row("client_cert_ambiguous",
            "{\"kind\":\"client_cert_ambiguous\",\"candidates\":[{\"subject\":\"A\"},{\"subject\":\"B\"}]}",
            "Серверу подходят 2 сертификата клиента: выберите один кнопкой «Выбрать…»");
        row("no_client_cert", "{\"kind\":\"no_client_cert\",\"alert\":\"handshake_failure\"}",
            "Сервер требует сертификат клиента, а подходящего нет: импортируйте сертификат с ключом кнопкой "
            "«Выбрать…»");
        row("no_gost_suite", "{\"kind\":\"no_gost_suite\"}",
            "Сервер не поддерживает шифрование по ГОСТ: проверьте адрес и порт сервера");
        row("resolve_failed", "{\"kind\":\"resolve_failed\",\"host\":\"bank.example\"}",
            "Не удалось найти сервер bank.example: проверьте адрес сервера и подключение к сети");
        // The reason field separates this row from the next two: refused points at the address and
        // port, timed_out at the network and the address, unreachable at the network alone.
        row("connect_failed_refused",
            "{\"kind\":\"connect_failed\",\"address\":\"bank.example:443\",\"reason\":\"refused\"}",
            "Сервер bank.example:443 не принимает подключения: проверьте адрес и порт сервера");
        row("connect_failed_timed_out",
            "{\"kind\":\"connect_failed\",\"address\":\"bank.example:443\",\"reason\":\"timed_out\"}",
            "Сервер bank.example:443 не отвечает: проверьте подключение к сети и адрес сервера");
        row("connect_failed_unreachable",
            "{\"kind\":\"connect_failed\",\"address\":\"bank.example:443\",\"reason\":\"unreachable\"}",
            "Сервер bank.example:443 недоступен: проверьте подключение к сети");
        // Ten seconds take the form "секунд"; the next row, with two, takes "секунды".
        row("connect_timeout", "{\"kind\":\"connect_timeout\",\"address\":\"bank.example:443\",\"seconds\":10}",
            "Сервер bank.example:443 не принял подключение за 10 секунд: проверьте подключение к сети и адрес "
            "сервера или увеличьте «Ожидание подключения»");
        // Also checks an IPv6 address: its brackets and inner colons have to reach the sentence
        // unchanged.
        row("connect_timeout_2", "{\"kind\":\"connect_timeout\",\"address\":\"[::1]:443\",\"seconds\":2}",
            "Сервер [::1]:443 не принял подключение за 2 секунды: проверьте подключение к сети и адрес "
            "сервера или увеличьте «Ожидание подключения»");
        row("port_in_use", "{\"kind\":\"port_in_use\",\"address\":\"127.0.0.1:8443\"}",
            "Порт 8443 занят другой программой: выберите другой порт");
        row("handshake_timeout", "{\"kind\":\"handshake_timeout\",\"seconds\":30}",
            "Сервер не завершил установку защищённого соединения за 30 секунд: проверьте подключение к сети или "
            "повторите позже");
        // 21 ends in 1 without being 11, so it takes the singular "секунду", while 30 in the row
        // above takes "секунд".
        row("handshake_timeout_21", "{\"kind\":\"handshake_timeout\",\"seconds\":21}",
            "Сервер не завершил установку защищённого соединения за 21 секунду: проверьте подключение к сети или "
            "повторите позже");
        row("token_pin", "{\"kind\":\"token_pin\"}",
            "PIN-код токена не подошёл или не введён: проверьте PIN-код и запустите туннель снова");
        // The credentials field tells a missing name and password from refused ones in the next
        // row. The status differs too, 407 here and 401 there, but neither sentence shows it.
        row("proxy_auth_missing",
            "{\"kind\":\"proxy_auth\",\"proxy\":\"10.0.0.1:3128\",\"target\":\"bank.example:443\",\"status\":407,"
            "\"reason\":\"Proxy Authentication Required\",\"credentials\":\"missing\"}",
            "Прокси 10.0.0.1:3128 требует имя пользователя и пароль: укажите их в поле «Прокси»");
        row("proxy_auth_refused",
            "{\"kind\":\"proxy_auth\",\"proxy\":\"10.0.0.1:3128\",\"target\":\"bank.example:443\",\"status\":401,"
            "\"reason\":\"Unauthorized\",\"credentials\":\"refused\"}",
            "Прокси 10.0.0.1:3128 не принял имя пользователя или пароль: проверьте их в поле «Прокси»");
        // The proxy's own answer is quoted, with status and reason joined as "403 Forbidden", so
        // that a network administrator can recognise it.
        row("proxy_refused",
            "{\"kind\":\"proxy_refused\",\"proxy\":\"10.0.0.1:3128\",\"target\":\"bank.example:443\",\"status\":403,"
            "\"reason\":\"Forbidden\"}",
            "Прокси 10.0.0.1:3128 не пропускает подключение к серверу bank.example:443 (ответ 403 Forbidden): "
            "обратитесь к администратору сети");
        row("proxy_upstream_failed",
            "{\"kind\":\"proxy_upstream_failed\",\"proxy\":\"10.0.0.1:3128\",\"target\":\"bank.example:443\","
            "\"status\":502,\"reason\":\"Bad Gateway\"}",
            "Прокси 10.0.0.1:3128 не смог подключиться к серверу bank.example:443 (ответ 502 Bad Gateway): проверьте "
            "адрес сервера или повторите позже");
        row("proxy_unreachable",
            "{\"kind\":\"proxy_unreachable\",\"proxy\":\"[::1]:3128\",\"target\":\"bank.example:443\"}",
            "Прокси [::1]:3128 недоступен: проверьте адрес прокси в поле «Прокси» и подключение к сети");
        row("proxy_timeout", "{\"kind\":\"proxy_timeout\",\"proxy\":\"10.0.0.1:3128\",\"target\":\"bank.example:443\"}",
            "Прокси 10.0.0.1:3128 не отвечает: повторите позже или обратитесь к администратору сети");
        row("proxy_bad_answer",
            "{\"kind\":\"proxy_bad_answer\",\"proxy\":\"10.0.0.1:3128\",\"target\":\"bank.example:443\"}",
            "Прокси 10.0.0.1:3128 ответил не по протоколу HTTP: проверьте адрес и порт прокси в поле «Прокси»");
        row("proxy_closed", "{\"kind\":\"proxy_closed\",\"proxy\":\"10.0.0.1:3128\",\"target\":\"bank.example:443\"}",
            "Прокси 10.0.0.1:3128 открыл туннель к серверу bank.example:443, но тот закрылся до ответа сервера: "
            "проверьте адрес и порт сервера или обратитесь к администратору сети");
        row("server_cert_revoked",
            "{\"kind\":\"server_cert_revoked\",\"subject\":\"bank.example\",\"issuer\":\"Bank CA\"}",
            "Сертификат сервера bank.example отозван его издателем (Bank CA): такому серверу доверять нельзя, "
            "обратитесь в банк");
        row("server_cert_bad_signature",
            "{\"kind\":\"server_cert_bad_signature\",\"subject\":\"bank.example\",\"issuer\":\"Bank CA\"}",
            "Подпись сертификата сервера bank.example не сходится с сертификатом издателя (Bank CA): сертификат "
            "подделан или повреждён, не подключайтесь и обратитесь в банк");
        row("server_closed", "{\"kind\":\"server_closed\",\"address\":\"bank.example:443\"}",
            "Сервер bank.example:443 закрыл подключение, не начав защищённое соединение: проверьте адрес и порт "
            "сервера");
        // The limit in the sentence comes from the event, here 256; the advice covers both a
        // tunnel run as a service and one started in a terminal.
        row("descriptor_limit", "{\"kind\":\"descriptor_limit\",\"limit\":256}",
            "У туннеля кончились дескрипторы файлов (предел — 256): подключений больше, чем он может открыть. "
            "Поднимите предел: для службы — LimitNOFILE= в её настройках (systemctl edit veltrak@имя), в терминале — "
            "ulimit -n");
        row("log_path", "{\"kind\":\"log_path\",\"path\":\"/missing/t.log\"}",
            "Папки для файла лога /missing/t.log нет: лог пишется в папку logs, выберите другой файл в поле «Файл»");
        // For the kind "other" the tunnel's own text has to come through untranslated.
        row("other_keeps_its_text", "{\"kind\":\"other\",\"text\":\"Error creating credentials\"}",
            "Error creating credentials");
        // An event without a kind is treated the same way, so its message is not lost.
        row("no_kind_keeps_its_text", "{\"text\":\"an old tunnel's text\"}", "an old tunnel's text");
    }
    void explainsEachKind()
    {
        QFETCH(QByteArray, event);
        QFETCH(QString, expected);
        const QJsonDocument document = QJsonDocument::fromJson(event);
        // Malformed JSON in a row would parse to an empty document; stopping here shows that the
        // row is broken, not the explanation.
        QVERIFY(document.isObject());
        QCOMPARE(TunnelTexts::explain(document.object()), expected);
    }

    // The two negative cases include name_mismatch, which also concerns the server's certificate
    // but is not cured by adding a root.
    void onlyAnUntrustedRootAsksForTheRootCertificate()
    {
        QVERIFY(TunnelTexts::wantsRootCertificate(QStringLiteral("untrusted_root")));
        QVERIFY(!TunnelTexts::wantsRootCertificate(QStringLiteral("name_mismatch")));
        QVERIFY(!TunnelTexts::wantsRootCertificate(QStringLiteral("other")));
    }

    void runningCountTakesRussianPluralForms_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expected");
        // The last digits decide the form: 1 and 21 take "подключение", 2, 4 and 22 take
        // "подключения", 0 and 5 take "подключений". 11, 12 and 111 are the exceptions, taking
        // "подключений" although they end in 1 or 2.
        const QList<QPair<int, const char*>> rows = {
            {0, "Работает (0 подключений)"},    {1, "Работает (1 подключение)"},   {2, "Работает (2 подключения)"},
            {4, "Работает (4 подключения)"},    {5, "Работает (5 подключений)"},   {11, "Работает (11 подключений)"},
            {12, "Работает (12 подключений)"},  {21, "Работает (21 подключение)"}, {22, "Работает (22 подключения)"},
            {111, "Работает (111 подключений)"}};
        // The count doubles as the row's name, so a failure shows which number went wrong.
        for (const auto& row : rows)
            QTest::newRow(QByteArray::number(row.first).constData()) << row.first << QString::fromUtf8(row.second);
    }
    void runningCountTakesRussianPluralForms()
    {
        QFETCH(int, count);
        QFETCH(QString, expected);
        QCOMPARE(TunnelTexts::running(count), expected);
    }
};

// Supplies main() with an application object. The include after it is needed because a class with
// Q_OBJECT is defined in a source file.
QTEST_MAIN(TunnelTextsTest)
#include "tunneltexts_test.moc"
