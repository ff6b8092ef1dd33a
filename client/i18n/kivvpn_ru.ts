<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU" sourcelanguage="en_US">
<context>
    <name>Kiv</name>
    <message>
        <source>Kiv B2B is disconnecting the VPN.</source>
        <extracomment>Shown by Windows while the client holds the end of the session (log-off, shutdown).</extracomment>
        <translation>Kiv B2B отключает VPN.</translation>
    </message>
    <message>
        <source>%1 (elevated): %2</source>
        <extracomment>The diagnostics screen&apos;s profile row: %1 the account (DOMAIN
ame) the elevated client runs as, %2 its profile folder.</extracomment>
        <translation>%1 (с правами администратора): %2</translation>
    </message>
    <message>
        <source>Another program is blocking the Kiv B2B protection service. Restart the computer; if this stays, tell your administrator.</source>
        <translation>Другая программа мешает работе службы защиты Kiv B2B. Перезагрузите компьютер; если это повторится, сообщите администратору.</translation>
    </message>
    <message>
        <source>The Kiv B2B protection service is not answering. Restart the computer; if this stays, tell your administrator.</source>
        <extracomment>The protection service is the part of Kiv B2B that blocks the internet outside the VPN.</extracomment>
        <translation>Служба защиты Kiv B2B не отвечает. Перезагрузите компьютер; если это повторится, сообщите администратору.</translation>
    </message>
    <message>
        <source>Kiv B2B could not confirm that the internet is blocked, so the VPN stays connected. Try again.</source>
        <translation>Kiv B2B не удалось убедиться, что интернет заблокирован, поэтому VPN остаётся подключённым. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>The protection service did not answer in time, so the change may not have been made. Wait a moment and try again.</source>
        <extracomment>The protection service is the part of Kiv B2B that blocks the internet outside the VPN.</extracomment>
        <translation>Служба защиты не ответила вовремя, и изменение могло не примениться. Подождите немного и попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>The protection service refused the change. Try again; if this stays, tell your administrator.</source>
        <translation>Служба защиты отклонила изменение. Попробуйте ещё раз; если это повторится, сообщите администратору.</translation>
    </message>
    <message>
        <source>The VPN could not do this. Try again; if this stays, send a report from Settings.</source>
        <translation>VPN не смог это выполнить. Попробуйте ещё раз; если это повторится, отправьте отчёт из настроек.</translation>
    </message>
    <message>
        <source>With the kill switch on, the server changes when Kiv B2B reconnects.</source>
        <translation>При включённой блокировке без VPN сервер сменится, когда Kiv B2B переподключится.</translation>
    </message>
    <message>
        <source>The VPN engine did not switch the server. Try again.</source>
        <translation>VPN-движок не переключил сервер. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>The connection settings could not be saved. Check that the disk has free space and try again.</source>
        <translation>Не удалось сохранить настройки подключения. Проверьте, что на диске есть свободное место, и попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Kiv B2B could not clear its saved VPN state. Restart the app and try again.</source>
        <translation>Kiv B2B не удалось сбросить сохранённое состояние VPN. Перезапустите приложение и попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>The protection service did not confirm the change. Wait a moment and try again.</source>
        <translation>Служба защиты не подтвердила изменение. Подождите немного и попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Could not update internet protection. Try again.</source>
        <translation>Не удалось обновить защиту интернета. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>This connection method is not available on this computer. Choose another one in Settings.</source>
        <translation>Этот способ подключения недоступен на этом компьютере. Выберите другой в настройках.</translation>
    </message>
    <message>
        <source>The other connection method is still running. Disconnect, then connect again.</source>
        <translation>Другой способ подключения ещё работает. Отключитесь и подключитесь снова.</translation>
    </message>
    <message>
        <source>Part of Kiv B2B is missing (its VPN engine). Reinstall Kiv B2B.</source>
        <translation>Не хватает части Kiv B2B (VPN-движка). Переустановите Kiv B2B.</translation>
    </message>
    <message>
        <source>The connection settings are not ready yet. Update the server list and connect again.</source>
        <translation>Настройки подключения ещё не готовы. Обновите список серверов и подключитесь снова.</translation>
    </message>
    <message>
        <source>The VPN engine refused the server&apos;s settings. Update the server list; if this stays, tell your administrator.</source>
        <translation>VPN-движок не принял настройки сервера. Обновите список серверов; если это повторится, сообщите администратору.</translation>
    </message>
    <message>
        <source>The VPN engine did not start. Try again; if this stays, send a report from Settings.</source>
        <translation>VPN-движок не запустился. Попробуйте ещё раз; если это повторится, отправьте отчёт из настроек.</translation>
    </message>
    <message>
        <source>The XHTTP settings are not ready yet. Update the server list and connect again.</source>
        <translation>Настройки XHTTP ещё не готовы. Обновите список серверов и подключитесь снова.</translation>
    </message>
    <message>
        <source>Part of Kiv B2B is missing (its XHTTP engine). Reinstall Kiv B2B.</source>
        <translation>Не хватает части Kiv B2B (движка XHTTP). Переустановите Kiv B2B.</translation>
    </message>
    <message>
        <source>Part of Kiv B2B is missing (the XHTTP tunnel driver). Reinstall Kiv B2B.</source>
        <translation>Не хватает части Kiv B2B (драйвера туннеля XHTTP). Переустановите Kiv B2B.</translation>
    </message>
    <message>
        <source>The XHTTP settings could not be prepared. Update the server list; if this stays, send a report from Settings.</source>
        <translation>Не удалось подготовить настройки XHTTP. Обновите список серверов; если это повторится, отправьте отчёт из настроек.</translation>
    </message>
    <message>
        <source>The XHTTP engine did not start. Try again; if this stays, send a report from Settings.</source>
        <translation>Движок XHTTP не запустился. Попробуйте ещё раз; если это повторится, отправьте отчёт из настроек.</translation>
    </message>
    <message>
        <source>This copy of Kiv B2B carries a VPN engine it cannot use. Reinstall Kiv B2B.</source>
        <translation>В этой копии Kiv B2B VPN-движок неподходящей версии. Переустановите Kiv B2B.</translation>
    </message>
    <message>
        <source>Managed by your organisation</source>
        <extracomment>Under a setting or control the organisation&apos;s policy sets and locks.</extracomment>
        <translation>Задано вашей организацией</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a domain</source>
        <translation>«%1» — не домен</translation>
    </message>
    <message>
        <source>the subscription offers none of them</source>
        <translation>подписка не предлагает ни одного из них</translation>
    </message>
    <message>
        <source>the URL was refused</source>
        <translation>адрес отклонён</translation>
    </message>
    <message>
        <source>the policy is %1, not an object</source>
        <translation>политика — %1, а не объект</translation>
    </message>
    <message>
        <source>must be a text, not %1</source>
        <translation>должно быть текстом, а не %1</translation>
    </message>
    <message>
        <source>is empty</source>
        <translation>не заполнено</translation>
    </message>
    <message>
        <source>is too long</source>
        <translation>слишком длинное</translation>
    </message>
    <message>
        <source>must be true or false, not %1</source>
        <translation>должно быть true или false, а не %1</translation>
    </message>
    <message>
        <source>has too many entries</source>
        <translation>слишком много элементов</translation>
    </message>
    <message>
        <source>must be a list of texts, not %1</source>
        <translation>должно быть списком строк, а не %1</translation>
    </message>
    <message>
        <source>every entry must be a non-empty text</source>
        <translation>каждый элемент должен быть непустой строкой</translation>
    </message>
    <message>
        <source>unknown method &quot;%1&quot;</source>
        <translation>неизвестный способ подключения «%1»</translation>
    </message>
    <message>
        <source>unknown setting &quot;%1&quot;</source>
        <translation>неизвестная настройка «%1»</translation>
    </message>
    <message>
        <source>unknown member</source>
        <translation>неизвестный параметр</translation>
    </message>
    <message>
        <source>the policy is larger than 64 KiB and was not read</source>
        <translation>политика больше 64 КиБ и не прочитана</translation>
    </message>
    <message>
        <source>the policy is not valid JSON</source>
        <translation>политика — не корректный JSON</translation>
    </message>
    <message>
        <source>the policy folder is not owned by root</source>
        <translation>владелец папки политики — не root</translation>
    </message>
    <message>
        <source>the policy file is not owned by root</source>
        <translation>владелец файла политики — не root</translation>
    </message>
    <message>
        <source>the policy folder can be written by other users</source>
        <translation>в папку политики могут писать другие пользователи</translation>
    </message>
    <message>
        <source>the policy file can be written by other users</source>
        <translation>файл политики могут изменять другие пользователи</translation>
    </message>
    <message>
        <source>the policy folder can be written by a group other than root&apos;s</source>
        <translation>в папку политики может писать группа, отличная от группы root</translation>
    </message>
    <message>
        <source>the policy file can be written by a group other than root&apos;s</source>
        <translation>файл политики может изменять группа, отличная от группы root</translation>
    </message>
    <message>
        <source>the policy file cannot be read</source>
        <translation>файл политики не читается</translation>
    </message>
    <message>
        <source>the policy folder cannot be read: %1</source>
        <translation>папка политики не читается: %1</translation>
    </message>
    <message>
        <source>the policy file cannot be read: %1</source>
        <translation>файл политики не читается: %1</translation>
    </message>
    <message>
        <source>the policy is not a regular file</source>
        <translation>политика — не обычный файл</translation>
    </message>
    <message>
        <source>the policy key cannot be read (error %1)</source>
        <translation>раздел реестра с политикой не читается (ошибка %1)</translation>
    </message>
    <message>
        <source>it</source>
        <extracomment>The profile folder itself, as in &quot;Profile folder X refused: it is a symbolic link&quot;.</extracomment>
        <translation>сама папка</translation>
    </message>
    <message>
        <source>%1 is a link (reparse point)</source>
        <translation>%1: это ссылка (точка повторного анализа)</translation>
    </message>
    <message>
        <source>%1 cannot be checked (its security information is unreadable)</source>
        <translation>%1: не удаётся проверить (не читаются сведения о безопасности)</translation>
    </message>
    <message>
        <source>%1 is owned by another account</source>
        <translation>%1: владелец — другая учётная запись</translation>
    </message>
    <message>
        <source>%1 can be written by everyone (no access list)</source>
        <translation>%1: запись разрешена всем (нет списка доступа)</translation>
    </message>
    <message>
        <source>%1 can be written by another account</source>
        <translation>%1: запись разрешена другой учётной записи</translation>
    </message>
    <message>
        <source>%1 is a symbolic link</source>
        <translation>%1: это символическая ссылка</translation>
    </message>
    <message>
        <source>%1 is owned by user %2, not by this account (%3)</source>
        <translation>%1: владелец — пользователь %2, а не эта учётная запись (%3)</translation>
    </message>
    <message>
        <source>%1 can be written by other users</source>
        <translation>%1: запись разрешена другим пользователям</translation>
    </message>
    <message>
        <source>its parent folder %1 is owned by user %2</source>
        <translation>владелец родительской папки %1 — пользователь %2</translation>
    </message>
    <message>
        <source>its parent folder %1 can be written by other users</source>
        <translation>в родительскую папку %1 могут писать другие пользователи</translation>
    </message>
    <message>
        <source>Profile folder %1 refused: %2</source>
        <translation>Папка профиля %1 отклонена: %2</translation>
    </message>
    <message>
        <source>Kiv B2B VPN client</source>
        <translation>VPN-клиент Kiv B2B</translation>
    </message>
    <message>
        <source>Profile directory (preferences, runtime files, telemetry).</source>
        <translation>Папка профиля (настройки, рабочие файлы, телеметрия).</translation>
    </message>
    <message>
        <source>Run the automation scenario in this JSON file (enables automation).</source>
        <translation>Выполнить сценарий автоматизации из этого JSON-файла (включает автоматизацию).</translation>
    </message>
    <message>
        <source>Folder for the scenario&apos;s screenshots and files (default: the scenario&apos;s folder).</source>
        <translation>Папка для снимков экрана и файлов сценария (по умолчанию — папка сценария).</translation>
    </message>
    <message>
        <source>Started at login: when the organisation&apos;s policy asks for it, start in the tray and connect; otherwise exit.</source>
        <translation>Запуск при входе в систему: если этого требует политика организации, запуститься в области уведомлений и подключиться; иначе завершить работу.</translation>
    </message>
    <message>
        <source>Read the managed policy from this file (tests).</source>
        <translation>Прочитать политику организации из этого файла (для тестов).</translation>
    </message>
    <message>
        <source>This enrollment code is not valid. Check it, or ask your administrator for a new one.</source>
        <translation>Этот код подключения недействителен. Проверьте его или попросите у администратора новый.</translation>
    </message>
    <message>
        <source>Your account is disabled. Ask your administrator to enable it.</source>
        <translation>Ваша учётная запись отключена. Попросите администратора включить её.</translation>
    </message>
    <message>
        <source>This enrollment code has expired. Ask your administrator for a new one.</source>
        <translation>Срок действия этого кода подключения истёк. Попросите у администратора новый.</translation>
    </message>
    <message>
        <source>TLS validation failed for activation endpoint.</source>
        <translation>Не удалось проверить защищённое соединение с сервером активации.</translation>
    </message>
    <message>
        <source>Secure connection to the activation endpoint was interrupted. This is usually network interference — try again.</source>
        <translation>Защищённое соединение с сервером активации прервалось. Обычно это помехи в сети — попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Enrollment failed (the service answered %1). Try again in a few minutes; if it keeps failing, ask your administrator.</source>
        <extracomment>%1 is the HTTP status the enrollment service answered with.</extracomment>
        <translation>Подключение не удалось (сервис ответил %1). Попробуйте через несколько минут; если это повторится, сообщите администратору.</translation>
    </message>
    <message>
        <source>Previous VPN session ended. Please reconnect.</source>
        <translation>Предыдущий сеанс VPN завершён. Подключитесь снова.</translation>
    </message>
    <message>
        <source>Selected server no longer available, using %1</source>
        <translation>Выбранный сервер больше недоступен, используется %1</translation>
    </message>
    <message>
        <source>The tunnel did not start again</source>
        <translation>Туннель не запустился снова</translation>
    </message>
    <message>
        <source>Unknown server: %1</source>
        <translation>Неизвестный сервер: %1</translation>
    </message>
    <message>
        <source>Could not switch to %1. Try again.</source>
        <extracomment>%1 is a server&apos;s name.</extracomment>
        <translation>Не удалось переключиться на %1. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Could not start the VPN. Try again; if it keeps failing, send a diagnostics report.</source>
        <translation>Не удалось запустить VPN. Попробуйте ещё раз; если ошибка повторяется, отправьте отчёт диагностики.</translation>
    </message>
    <message>
        <source>Could not start the VPN: %1</source>
        <translation>Не удалось запустить VPN: %1</translation>
    </message>
    <message>
        <source>Please review the privacy notice before connecting.</source>
        <translation>Перед подключением ознакомьтесь с уведомлением о конфиденциальности.</translation>
    </message>
    <message>
        <source>No subscription configured. Activate the app before connecting.</source>
        <translation>Подписка не настроена. Перед подключением активируйте приложение.</translation>
    </message>
    <message>
        <source>Could not save the VPN configuration. Try again.</source>
        <translation>Не удалось сохранить настройки VPN. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Could not save the VPN configuration: %1</source>
        <translation>Не удалось сохранить настройки VPN: %1</translation>
    </message>
    <message>
        <source>Type the enrollment code your administrator gave you, then press Activate.</source>
        <translation>Введите код подключения, который дал администратор, и нажмите «Активировать».</translation>
    </message>
    <message>
        <source>Could not save your choice. Please try again.</source>
        <translation>Не удалось сохранить ваш выбор. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Could not switch the connection method. %1</source>
        <extracomment>%1 says what went wrong and what to do.</extracomment>
        <translation>Не удалось сменить способ подключения. %1</translation>
    </message>
    <message>
        <source>The VPN did not report whether it stopped. Try again.</source>
        <translation>VPN не сообщил, остановился ли он. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>The VPN did not stop in time. Try again.</source>
        <translation>VPN не остановился вовремя. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Organisation policy: %1</source>
        <translation>Политика организации: %1</translation>
    </message>
    <message>
        <source>Kill Switch could not be changed. Protection is unconfirmed.</source>
        <translation>Не удалось изменить блокировку без VPN. Защита не подтверждена.</translation>
    </message>
    <message>
        <source>The system has not confirmed Kill Switch protection.</source>
        <translation>Система не подтвердила, что блокировка без VPN действует.</translation>
    </message>
    <message>
        <source>The protection service did not answer. Kiv checks again when it answers.</source>
        <translation>Служба защиты не ответила. Kiv проверит ещё раз, когда она ответит.</translation>
    </message>
    <message>
        <source>The tunnel did not restart with the new protection.</source>
        <translation>Туннель не перезапустился с новой защитой.</translation>
    </message>
    <message>
        <source>Open system VPN settings to finish Kill Switch setup.</source>
        <translation>Откройте системные настройки VPN, чтобы завершить настройку блокировки без VPN.</translation>
    </message>
    <message>
        <source>The VPN did not stop, so it could not restart. Disconnect and connect again.</source>
        <translation>VPN не остановился, поэтому не смог перезапуститься. Отключитесь и подключитесь снова.</translation>
    </message>
    <message>
        <source>VPN stopped unexpectedly.</source>
        <translation>VPN неожиданно остановился.</translation>
    </message>
    <message>
        <source>The VPN could not be stopped. Try again.</source>
        <translation>Не удалось остановить VPN. Попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Unsupported method: %1</source>
        <translation>Неподдерживаемый способ подключения: %1</translation>
    </message>
    <message>
        <source>The VPN did not confirm that it stopped (%1).</source>
        <translation>VPN не подтвердил, что остановился (%1).</translation>
    </message>
    <message>
        <source>The VPN engine did not answer. Kiv B2B stops it as soon as the protection service answers; then connect again.</source>
        <translation>VPN-движок не ответил. Kiv B2B остановит его, как только ответит служба защиты; затем подключитесь снова.</translation>
    </message>
</context>
<context>
    <name>KivPolicyType</name>
    <message>
        <source>a boolean</source>
        <extracomment>A JSON value&apos;s type, as in &quot;must be a text, not a boolean&quot;.</extracomment>
        <translation>логическое значение</translation>
    </message>
    <message>
        <source>a text</source>
        <translation>текст</translation>
    </message>
    <message>
        <source>a list</source>
        <translation>список</translation>
    </message>
    <message>
        <source>an object</source>
        <translation>объект</translation>
    </message>
    <message>
        <source>a number</source>
        <translation>число</translation>
    </message>
</context>
<context>
    <name>activation_screen</name>
    <message>
        <source>Enter the enrollment code from your administrator</source>
        <translation>Введите код подключения, который дал администратор</translation>
    </message>
    <message>
        <source>Enrollment code</source>
        <translation>Код подключения</translation>
    </message>
    <message>
        <source>Activate</source>
        <translation>Активировать</translation>
    </message>
    <message>
        <source>Activating</source>
        <translation>Идёт активация</translation>
    </message>
</context>
<context>
    <name>connect_button</name>
    <message>
        <source>Connecting...</source>
        <translation>Подключение…</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Отключение…</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключить</translation>
    </message>
    <message>
        <source>Switching...</source>
        <translation>Переключение…</translation>
    </message>
    <message>
        <source>Cancel reconnect</source>
        <translation>Отменить переподключение</translation>
    </message>
    <message>
        <source>Reconnecting</source>
        <extracomment>The connect button while a lost tunnel is brought back.</extracomment>
        <translation>Переподключение</translation>
    </message>
    <message>
        <source>Connect VPN</source>
        <translation>Подключить VPN</translation>
    </message>
</context>
<context>
    <name>diagnostics_screen</name>
    <message>
        <source>Diagnostics</source>
        <translation>Диагностика</translation>
    </message>
    <message>
        <source>Current Session</source>
        <translation>Текущий сеанс</translation>
    </message>
    <message>
        <source>Not connected</source>
        <translation>Нет подключения</translation>
    </message>
    <message>
        <source>Debug</source>
        <translation>Отладка</translation>
    </message>
    <message>
        <source>Debug Logging</source>
        <translation>Подробный журнал</translation>
    </message>
    <message>
        <source>Verbose sing-box logs (reconnects VPN)</source>
        <translation>Больше подробностей от sing-box (VPN переподключится)</translation>
    </message>
    <message>
        <source>Connectivity Tests</source>
        <translation>Проверка связи</translation>
    </message>
    <message>
        <source>Testing...</source>
        <translation>Проверка…</translation>
    </message>
    <message>
        <source>Test Connection</source>
        <translation>Проверить связь</translation>
    </message>
    <message>
        <source>Session History</source>
        <translation>История сеансов</translation>
    </message>
    <message>
        <source>No session history yet</source>
        <translation>Сеансов пока не было</translation>
    </message>
    <message>
        <source>Copy Diagnostics Log</source>
        <translation>Скопировать отчёт диагностики</translation>
    </message>
    <message>
        <source>Profile</source>
        <translation>Профиль</translation>
    </message>
</context>
<context>
    <name>domain_chip</name>
    <message>
        <source>Remove %1</source>
        <extracomment>A screen reader&apos;s name of a bypassed domain&apos;s remove button.</extracomment>
        <translation>Удалить %1</translation>
    </message>
</context>
<context>
    <name>home_screen</name>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>Internet blocked</source>
        <translation>Интернет заблокирован</translation>
    </message>
    <message>
        <source>Protection service is not answering. The kill switch keeps the internet blocked until it does.</source>
        <translation>Служба защиты не отвечает. Пока она не ответит, блокировка без VPN не пускает в интернет.</translation>
    </message>
    <message>
        <source>Location: %1, %2</source>
        <extracomment>A screen reader&apos;s name of the location bar: %1 is the server&apos;s city, %2 its country.</extracomment>
        <translation>Сервер: %1, %2</translation>
    </message>
    <message>
        <source>Location: %1</source>
        <translation>Сервер: %1</translation>
    </message>
    <message>
        <source>Choose a location</source>
        <translation>Выбрать сервер</translation>
    </message>
</context>
<context>
    <name>kiv::AppTray</name>
    <message>
        <source>Connecting...</source>
        <translation>Подключение…</translation>
    </message>
    <message>
        <source>Disconnecting...</source>
        <translation>Отключение…</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключить</translation>
    </message>
    <message>
        <source>Switching...</source>
        <translation>Переключение…</translation>
    </message>
    <message>
        <source>Cancel reconnect</source>
        <translation>Отменить переподключение</translation>
    </message>
    <message>
        <source>Reconnecting</source>
        <translation>Переподключение</translation>
    </message>
    <message>
        <source>Connect VPN</source>
        <translation>Подключить VPN</translation>
    </message>
    <message>
        <source>Status: %1</source>
        <extracomment>The tray menu&apos;s first line: %1 is the connection&apos;s state.</extracomment>
        <translation>Состояние: %1</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>Kiv B2B keeps running here; quit it from this icon&apos;s menu.</source>
        <translation>Kiv B2B продолжает работать здесь; выйти можно из меню этого значка.</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключить</translation>
    </message>
    <message>
        <source>Internet blocked</source>
        <translation>Интернет заблокирован</translation>
    </message>
    <message>
        <source>Open Kiv B2B</source>
        <translation>Открыть Kiv B2B</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Выйти</translation>
    </message>
</context>
<context>
    <name>kiv::DiagnosticsScreenState</name>
    <message>
        <source>%1s</source>
        <extracomment>A session&apos;s length under a minute: %1 seconds.</extracomment>
        <translation>%1 с</translation>
    </message>
    <message>
        <source>%1m %2s</source>
        <extracomment>A session&apos;s length: %1 minutes and %2 seconds.</extracomment>
        <translation>%1 мин %2 с</translation>
    </message>
    <message>
        <source>%1h %2m</source>
        <extracomment>A session&apos;s length: %1 hours and %2 minutes.</extracomment>
        <translation>%1 ч %2 мин</translation>
    </message>
    <message>
        <source>Direct</source>
        <extracomment>The connection method that goes straight to the server (VLESS Reality).</extracomment>
        <translation>Напрямую</translation>
    </message>
    <message>
        <source>%1ms</source>
        <extracomment>A time in milliseconds.
----------
A connectivity test&apos;s result: %1 milliseconds.</extracomment>
        <translation>%1 мс</translation>
    </message>
    <message>
        <source>M/d</source>
        <extracomment>The session history&apos;s date pattern (QDate format): month and day, no year.</extracomment>
        <translation>dd.MM</translation>
    </message>
    <message>
        <source>H:mm</source>
        <extracomment>The session history&apos;s time pattern (QTime format): hours and minutes.</extracomment>
        <translation>H:mm</translation>
    </message>
    <message>
        <source>Network</source>
        <extracomment>The network the computer is on (Wi-Fi, Ethernet...).</extracomment>
        <translation>Сеть</translation>
    </message>
    <message>
        <source>Method</source>
        <extracomment>The connection method in use.</extracomment>
        <translation>Способ</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Connect time</source>
        <extracomment>How long the connection took to come up.</extracomment>
        <translation>Время подключения</translation>
    </message>
    <message>
        <source>Session</source>
        <extracomment>How long the tunnel has been up.</extracomment>
        <translation>Сеанс</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>Отправка</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Получение</translation>
    </message>
    <message>
        <source>failed</source>
        <extracomment>A connectivity test that failed without saying why.</extracomment>
        <translation>ошибка</translation>
    </message>
    <message>
        <source>Diagnostics copied to clipboard</source>
        <translation>Отчёт диагностики скопирован</translation>
    </message>
    <message>
        <source>Could not resolve exit host for %1</source>
        <extracomment>A connectivity test&apos;s error: %1 is the server&apos;s name.</extracomment>
        <translation>Не удалось найти адрес сервера %1</translation>
    </message>
    <message>
        <source>B/s</source>
        <extracomment>Speed units: bytes, kibibytes, mebibytes, gibibytes and tebibytes per second.</extracomment>
        <translation>Б/с</translation>
    </message>
    <message>
        <source>KiB/s</source>
        <translation>КиБ/с</translation>
    </message>
    <message>
        <source>MiB/s</source>
        <translation>МиБ/с</translation>
    </message>
    <message>
        <source>GiB/s</source>
        <translation>ГиБ/с</translation>
    </message>
    <message>
        <source>TiB/s</source>
        <translation>ТиБ/с</translation>
    </message>
    <message>
        <source>unknown</source>
        <extracomment>The kind of network the computer is on: not known.</extracomment>
        <translation>неизвестно</translation>
    </message>
    <message>
        <source>wifi</source>
        <extracomment>The kind of network the computer is on: wireless.</extracomment>
        <translation>Wi-Fi</translation>
    </message>
    <message>
        <source>ethernet</source>
        <extracomment>The kind of network the computer is on: a cable.</extracomment>
        <translation>Ethernet</translation>
    </message>
    <message>
        <source>cellular</source>
        <extracomment>The kind of network the computer is on: a mobile operator&apos;s.</extracomment>
        <translation>Мобильная сеть</translation>
    </message>
</context>
<context>
    <name>kiv::ServerListModel</name>
    <message>
        <source>timeout</source>
        <extracomment>A server&apos;s latency test that got no answer in time.</extracomment>
        <translation>нет ответа</translation>
    </message>
    <message>
        <source>%1ms</source>
        <extracomment>A latency in milliseconds.</extracomment>
        <translation>%1 мс</translation>
    </message>
</context>
<context>
    <name>kiv::SettingsScreenState</name>
    <message>
        <source>Fastest — direct connection, best on WiFi</source>
        <translation>Самый быстрый — прямое подключение, лучше всего по Wi-Fi</translation>
    </message>
    <message>
        <source>Alternative engine for restrictive networks</source>
        <translation>Запасной вариант для сетей с ограничениями</translation>
    </message>
    <message>
        <source>&quot;%1&quot; is not a domain. Type a name such as example.com, without http:// or a path.</source>
        <extracomment>%1 is what the user typed in the add-domain field.</extracomment>
        <translation>«%1» — не домен. Введите имя вроде example.com, без http:// и пути.</translation>
    </message>
    <message>
        <source>Type a domain to add, for example example.com.</source>
        <translation>Введите домен, например example.com.</translation>
    </message>
    <message>
        <source>%1 — not offered by this subscription</source>
        <extracomment>Added to a connection method&apos;s description: %1 is that description.</extracomment>
        <translation>%1 — нет в вашей подписке</translation>
    </message>
</context>
<context>
    <name>kiv::tunnel</name>
    <message>
        <source>No answer came in time. Check your internet connection and try again.</source>
        <translation>Ответ не пришёл вовремя. Проверьте подключение к интернету и попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Could not reach the server. Check your internet connection and try again.</source>
        <translation>Не удалось связаться с сервером. Проверьте подключение к интернету и попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>Could not set up a secure connection to the server. Check your internet connection and try again.</source>
        <translation>Не удалось установить защищённое соединение с сервером. Проверьте подключение к интернету и попробуйте ещё раз.</translation>
    </message>
    <message>
        <source>The server&apos;s identity could not be verified. Contact your administrator.</source>
        <extracomment>The server&apos;s TLS certificate was rejected.</extracomment>
        <translation>Не удалось подтвердить подлинность сервера. Обратитесь к администратору.</translation>
    </message>
    <message>
        <source>The server could not answer the request. Try again later.</source>
        <translation>Сервер не смог ответить на запрос. Попробуйте позже.</translation>
    </message>
    <message>
        <source>The server&apos;s answer could not be read. Try again later or contact your administrator.</source>
        <translation>Не удалось прочитать ответ сервера. Попробуйте позже или обратитесь к администратору.</translation>
    </message>
    <message>
        <source>Something went wrong. Try again; if it keeps happening, send a diagnostics report.</source>
        <translation>Что-то пошло не так. Попробуйте ещё раз; если это повторяется, отправьте отчёт диагностики.</translation>
    </message>
</context>
<context>
    <name>locations_screen</name>
    <message>
        <source>Locations</source>
        <translation>Серверы</translation>
    </message>
    <message>
        <source>Test latency</source>
        <translation>Проверить задержку</translation>
    </message>
    <message>
        <source>Testing</source>
        <translation>Идёт проверка</translation>
    </message>
</context>
<context>
    <name>privacy_screen</name>
    <message>
        <source>Before you connect</source>
        <translation>Перед подключением</translation>
    </message>
    <message>
        <source>Kiv B2B routes this computer’s traffic through the servers your organization assigns. Traffic included in your bypass settings connects directly.</source>
        <translation>Kiv B2B направляет трафик этого компьютера через серверы, которые назначила ваша организация. Трафик, указанный в настройках обхода, идёт напрямую.</translation>
    </message>
    <message>
        <source>To diagnose connection problems, the app sends technical events to KIV: app version, operating system, connection method, network type, timings and error categories. This upload starts after you agree.</source>
        <translation>Чтобы разбираться с проблемами подключения, приложение отправляет в KIV технические события: версию приложения, операционную систему, способ подключения, тип сети, время операций и категории ошибок. Отправка начнётся только после вашего согласия.</translation>
    </message>
    <message>
        <source>Diagnostic uploads exclude browsing content, VPN configurations, account identifiers and access tokens. Diagnostics stay on servers operated by KIV and are not forwarded to third-party analytics or error monitoring services. Your access token is used separately to authenticate requests to KIV.</source>
        <translation>В диагностику не попадают посещённые страницы, настройки VPN, идентификаторы учётной записи и токены доступа. Диагностика хранится на серверах KIV и не передаётся сторонним сервисам аналитики или мониторинга ошибок. Ваш токен доступа используется отдельно — для входа в KIV.</translation>
    </message>
    <message>
        <source>Privacy policy: %1</source>
        <translation>Политика конфиденциальности: %1</translation>
    </message>
    <message>
        <source>Read the privacy policy</source>
        <translation>Открыть политику конфиденциальности</translation>
    </message>
    <message>
        <source>Saving…</source>
        <translation>Сохранение…</translation>
    </message>
    <message>
        <source>Agree and continue</source>
        <translation>Согласиться и продолжить</translation>
    </message>
    <message>
        <source>Not now</source>
        <translation>Не сейчас</translation>
    </message>
    <message>
        <source>Nothing is sent and the VPN stays off until you agree. “Not now” closes Kiv B2B; this screen comes back the next time you open it.</source>
        <translation>Пока вы не согласитесь, ничего не отправляется и VPN не включается. «Не сейчас» закрывает Kiv B2B; при следующем запуске этот экран появится снова.</translation>
    </message>
</context>
<context>
    <name>settings_screen</name>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>VPN</source>
        <translation>VPN</translation>
    </message>
    <message>
        <source>Kill Switch</source>
        <translation>Блокировка без VPN</translation>
    </message>
    <message>
        <source>Applying…</source>
        <translation>Применяется…</translation>
    </message>
    <message>
        <source>Open VPN settings</source>
        <translation>Открыть настройки VPN</translation>
    </message>
    <message>
        <source>Russian IP Bypass</source>
        <translation>Обход для российских IP</translation>
    </message>
    <message>
        <source>Access Russian sites directly</source>
        <translation>Российские сайты открываются напрямую</translation>
    </message>
    <message>
        <source>Extended Bypass</source>
        <translation>Расширенный обход</translation>
    </message>
    <message>
        <source>Route selected services directly, without VPN</source>
        <translation>Выбранные сервисы работают напрямую, без VPN</translation>
    </message>
    <message>
        <source>Bypassed domains</source>
        <translation>Домены в обход VPN</translation>
    </message>
    <message>
        <source>The list is empty — nothing will bypass the VPN.</source>
        <translation>Список пуст — весь трафик идёт через VPN.</translation>
    </message>
    <message>
        <source>Add domain (e.g. example.com)</source>
        <translation>Домен, например example.com</translation>
    </message>
    <message>
        <source>Domain to bypass the VPN</source>
        <translation>Домен в обход VPN</translation>
    </message>
    <message>
        <source>Add domain</source>
        <translation>Добавить домен</translation>
    </message>
    <message>
        <source>Synced to your account. Changes apply right away — the VPN reconnects briefly.</source>
        <translation>Сохраняется в вашей учётной записи. Изменения применяются сразу — VPN ненадолго переподключится.</translation>
    </message>
    <message>
        <source>Ad Blocking</source>
        <translation>Блокировка рекламы</translation>
    </message>
    <message>
        <source>Block ads at DNS level</source>
        <translation>Блокировать рекламу на уровне DNS</translation>
    </message>
    <message>
        <source>Connection Method</source>
        <translation>Способ подключения</translation>
    </message>
    <message>
        <source>For technical testing. Direct VLESS is recommended.</source>
        <translation>Для технической проверки. Рекомендуется прямой VLESS.</translation>
    </message>
    <message>
        <source>Language</source>
        <extracomment>The settings section where the screens&apos; language is chosen.</extracomment>
        <translation>Язык</translation>
    </message>
    <message>
        <source>System</source>
        <extracomment>The screen language choice that follows the operating system&apos;s language.</extracomment>
        <translation>Как в системе</translation>
    </message>
    <message>
        <source>Diagnostics</source>
        <translation>Диагностика</translation>
    </message>
    <message>
        <source>Connection Diagnostics</source>
        <translation>Диагностика подключения</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>App Version</source>
        <translation>Версия приложения</translation>
    </message>
    <message>
        <source>VPN Backend</source>
        <translation>Служба VPN</translation>
    </message>
    <message>
        <source>available</source>
        <translation>доступна</translation>
    </message>
</context>
<context>
    <name>spinner</name>
    <message>
        <source>Try again</source>
        <translation>Повторить</translation>
    </message>
</context>
<context>
    <name>title_bar</name>
    <message>
        <source>Back</source>
        <translation>Назад</translation>
    </message>
</context>
</TS>
