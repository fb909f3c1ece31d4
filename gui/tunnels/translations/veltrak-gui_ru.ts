<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>TunnelTexts</name>
    <message numerus="yes">
        <source>Работает (%n подключений)</source>
        <translation>
            <numerusform>Работает (%n подключение)</numerusform>
            <numerusform>Работает (%n подключения)</numerusform>
            <numerusform>Работает (%n подключений)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Сервер не завершил установку защищённого соединения за %n секунд: проверьте подключение к сети или повторите позже</source>
        <translation>
            <numerusform>Сервер не завершил установку защищённого соединения за %n секунду: проверьте подключение к сети или повторите позже</numerusform>
            <numerusform>Сервер не завершил установку защищённого соединения за %n секунды: проверьте подключение к сети или повторите позже</numerusform>
            <numerusform>Сервер не завершил установку защищённого соединения за %n секунд: проверьте подключение к сети или повторите позже</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Серверу подходят %n сертификатов клиента: выберите один кнопкой «Выбрать…»</source>
        <translation>
            <numerusform>Серверу подходит %n сертификат клиента: выберите один кнопкой «Выбрать…»</numerusform>
            <numerusform>Серверу подходят %n сертификата клиента: выберите один кнопкой «Выбрать…»</numerusform>
            <numerusform>Серверу подходят %n сертификатов клиента: выберите один кнопкой «Выбрать…»</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Сервер %1 не принял подключение за %n секунд: проверьте подключение к сети и адрес сервера или увеличьте «Ожидание подключения»</source>
        <translation>
            <numerusform>Сервер %1 не принял подключение за %n секунду: проверьте подключение к сети и адрес сервера или увеличьте «Ожидание подключения»</numerusform>
            <numerusform>Сервер %1 не принял подключение за %n секунды: проверьте подключение к сети и адрес сервера или увеличьте «Ожидание подключения»</numerusform>
            <numerusform>Сервер %1 не принял подключение за %n секунд: проверьте подключение к сети и адрес сервера или увеличьте «Ожидание подключения»</numerusform>
        </translation>
    </message>
</context>
</TS>
