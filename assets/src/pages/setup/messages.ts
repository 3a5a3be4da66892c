// The texts of the setup and uninstall views and of the install card, by language. A key a
// language lacks falls back to English, and a key English lacks to the key itself. The texts
// say what the program does on this system: a machine installation adds a system service, not a
// firewall rule, and the administrator permission comes from the system's password prompt.

/** Looks a text up by its key. */
export type Texts = (key: string) => string;

type Table = Readonly<Record<string, string>>;

const en: Table = {
  "desktop.setup.unavailable": "The setup could not start. Close this window and try again.",
  "desktop.setup.close": "Close",
  "desktop.install.title": "Install Kestrova on this computer",
  "desktop.install.body": "Kestrova is running from a downloaded file. Installing it keeps it on this computer:",
  "desktop.install.what.startMenu": "It appears in the applications menu and can be removed like any installed program.",
  "desktop.install.what.firewall":
    "A system service is set up for every user of this computer, so that password prompts can be shown to the person helping you.",
  "desktop.install.what.updates": "It keeps itself up to date with signed updates.",
  "desktop.install.desktopShortcut": "Add a desktop shortcut",
  "desktop.install.autostart": "Start Kestrova when I sign in",
  "desktop.install.uac": "Your system asks once for an administrator password.",
  "desktop.install.install": "Install",
  "desktop.install.working": "Installing…",
  "desktop.install.done": "Kestrova is installed. The installed program is starting now.",
  "desktop.install.cancelled":
    "Administrator permission was not given. You can install Kestrova for your own account only; the system service is then left out.",
  "desktop.install.userOnly": "Install for me only",
  "desktop.install.busy": "Finish the current session first, then install.",
  "desktop.install.failed": "Kestrova could not be installed. The details are in the log.",
  "desktop.install.notNow": "Not now",
  "desktop.uninstall.title": "Remove Kestrova",
  "desktop.uninstall.body":
    "The program, its shortcuts, its system service and the start at sign-in will be removed. Close Kestrova before you go on.",
  "desktop.uninstall.keepData": "Keep this computer's ID, settings and logs",
  "desktop.uninstall.deleteHint": "Without them this computer gets a new ID the next time Kestrova is installed.",
  "desktop.uninstall.cancel": "Cancel",
  "desktop.uninstall.remove": "Remove",
  "desktop.uninstall.working": "Removing…",
  "desktop.uninstall.done": "Kestrova was removed.",
  "desktop.uninstall.cancelled": "Administrator permission was not given. Nothing was removed.",
  "desktop.uninstall.notInstalled": "This copy of Kestrova is not an installed one, so there is nothing to remove.",
  "desktop.uninstall.failed": "Kestrova could not be removed completely. The details are in the log.",
};

const de: Table = {
  "desktop.setup.unavailable": "Die Einrichtung konnte nicht starten. Schließen Sie dieses Fenster und versuchen Sie es erneut.",
  "desktop.setup.close": "Schließen",
  "desktop.install.title": "Kestrova auf diesem Computer installieren",
  "desktop.install.body": "Kestrova läuft aus einer heruntergeladenen Datei. Eine Installation behält es auf diesem Computer:",
  "desktop.install.what.startMenu":
    "Es erscheint im Anwendungsmenü und lässt sich wie jedes installierte Programm entfernen.",
  "desktop.install.what.firewall":
    "Für alle Benutzer dieses Computers wird ein Systemdienst eingerichtet, damit Passwortabfragen der helfenden Person gezeigt werden können.",
  "desktop.install.what.updates": "Es hält sich mit signierten Aktualisierungen auf dem neuesten Stand.",
  "desktop.install.desktopShortcut": "Verknüpfung auf dem Schreibtisch anlegen",
  "desktop.install.autostart": "Kestrova bei der Anmeldung starten",
  "desktop.install.uac": "Ihr System fragt einmal nach einem Administratorpasswort.",
  "desktop.install.install": "Installieren",
  "desktop.install.working": "Wird installiert…",
  "desktop.install.done": "Kestrova ist installiert. Das installierte Programm startet jetzt.",
  "desktop.install.cancelled":
    "Die Administratorberechtigung wurde nicht erteilt. Sie können Kestrova nur für Ihr eigenes Konto installieren; der Systemdienst entfällt dann.",
  "desktop.install.userOnly": "Nur für mich installieren",
  "desktop.install.busy": "Beenden Sie zuerst die laufende Sitzung und installieren Sie dann.",
  "desktop.install.failed": "Kestrova konnte nicht installiert werden. Einzelheiten stehen im Protokoll.",
  "desktop.install.notNow": "Nicht jetzt",
  "desktop.uninstall.title": "Kestrova entfernen",
  "desktop.uninstall.body":
    "Das Programm, seine Verknüpfungen, sein Systemdienst und der Start bei der Anmeldung werden entfernt. Schließen Sie Kestrova, bevor Sie fortfahren.",
  "desktop.uninstall.keepData": "Kennung, Einstellungen und Protokolle dieses Computers behalten",
  "desktop.uninstall.deleteHint":
    "Ohne sie erhält dieser Computer bei der nächsten Installation von Kestrova eine neue Kennung.",
  "desktop.uninstall.cancel": "Abbrechen",
  "desktop.uninstall.remove": "Entfernen",
  "desktop.uninstall.working": "Wird entfernt…",
  "desktop.uninstall.done": "Kestrova wurde entfernt.",
  "desktop.uninstall.cancelled": "Die Administratorberechtigung wurde nicht erteilt. Es wurde nichts entfernt.",
  "desktop.uninstall.notInstalled": "Diese Kopie von Kestrova ist keine installierte; es gibt nichts zu entfernen.",
  "desktop.uninstall.failed":
    "Kestrova konnte nicht vollständig entfernt werden. Einzelheiten stehen im Protokoll.",
};

const es: Table = {
  "desktop.setup.unavailable": "La instalación no pudo iniciarse. Cierre esta ventana e inténtelo de nuevo.",
  "desktop.setup.close": "Cerrar",
  "desktop.install.title": "Instalar Kestrova en este equipo",
  "desktop.install.body": "Kestrova se está ejecutando desde un archivo descargado. Al instalarlo, se queda en este equipo:",
  "desktop.install.what.startMenu": "Aparece en el menú de aplicaciones y se puede quitar como cualquier programa instalado.",
  "desktop.install.what.firewall": "Se configura un servicio del sistema para todos los usuarios de este equipo, para que las solicitudes de contraseña puedan mostrarse a la persona que le ayuda.",
  "desktop.install.what.updates": "Se mantiene al día con actualizaciones firmadas.",
  "desktop.install.desktopShortcut": "Crear un acceso directo en el escritorio",
  "desktop.install.autostart": "Iniciar Kestrova al iniciar sesión",
  "desktop.install.uac": "El sistema le pedirá una vez una contraseña de administrador.",
  "desktop.install.install": "Instalar",
  "desktop.install.working": "Instalando…",
  "desktop.install.done": "Kestrova está instalado. El programa instalado se está iniciando.",
  "desktop.install.cancelled": "No se concedió el permiso de administrador. Puede instalar Kestrova solo para su cuenta; en ese caso no se incluye el servicio del sistema.",
  "desktop.install.userOnly": "Instalar solo para mí",
  "desktop.install.busy": "Termine primero la sesión en curso y luego instale.",
  "desktop.install.failed": "No se pudo instalar Kestrova. Los detalles están en el registro.",
  "desktop.install.notNow": "Ahora no",
  "desktop.uninstall.title": "Quitar Kestrova",
  "desktop.uninstall.body": "Se quitarán el programa, sus accesos directos, su servicio del sistema y el inicio al iniciar sesión. Cierre Kestrova antes de continuar.",
  "desktop.uninstall.keepData": "Conservar el ID, la configuración y los registros de este equipo",
  "desktop.uninstall.deleteHint": "Sin ellos, este equipo recibirá un ID nuevo la próxima vez que se instale Kestrova.",
  "desktop.uninstall.cancel": "Cancelar",
  "desktop.uninstall.remove": "Quitar",
  "desktop.uninstall.working": "Quitando…",
  "desktop.uninstall.done": "Kestrova se ha quitado.",
  "desktop.uninstall.cancelled": "No se concedió el permiso de administrador. No se ha quitado nada.",
  "desktop.uninstall.notInstalled": "Esta copia de Kestrova no es una copia instalada; no hay nada que quitar.",
  "desktop.uninstall.failed": "No se pudo quitar Kestrova por completo. Los detalles están en el registro.",
};

const ru: Table = {
  "desktop.setup.unavailable": "Не удалось запустить установку. Закройте это окно и попробуйте ещё раз.",
  "desktop.setup.close": "Закрыть",
  "desktop.install.title": "Установить Kestrova на этот компьютер",
  "desktop.install.body": "Kestrova запущена из загруженного файла. После установки она останется на этом компьютере:",
  "desktop.install.what.startMenu": "Она появится в меню приложений и удаляется, как любая установленная программа.",
  "desktop.install.what.firewall": "Для всех пользователей компьютера настраивается системная служба, чтобы запросы пароля могли показываться тому, кто вам помогает.",
  "desktop.install.what.updates": "Она обновляется сама с помощью подписанных обновлений.",
  "desktop.install.desktopShortcut": "Создать ярлык на рабочем столе",
  "desktop.install.autostart": "Запускать Kestrova при входе в систему",
  "desktop.install.uac": "Система один раз запросит пароль администратора.",
  "desktop.install.install": "Установить",
  "desktop.install.working": "Установка…",
  "desktop.install.done": "Kestrova установлена. Установленная программа сейчас запускается.",
  "desktop.install.cancelled": "Права администратора не были предоставлены. Можно установить Kestrova только для вашей учётной записи; системная служба тогда не устанавливается.",
  "desktop.install.userOnly": "Установить только для меня",
  "desktop.install.busy": "Сначала завершите текущий сеанс, затем установите.",
  "desktop.install.failed": "Не удалось установить Kestrova. Подробности — в журнале.",
  "desktop.install.notNow": "Не сейчас",
  "desktop.uninstall.title": "Удалить Kestrova",
  "desktop.uninstall.body": "Будут удалены программа, её ярлыки, системная служба и запуск при входе. Закройте Kestrova, прежде чем продолжить.",
  "desktop.uninstall.keepData": "Сохранить ID, настройки и журналы этого компьютера",
  "desktop.uninstall.deleteHint": "Без них компьютер получит новый ID при следующей установке Kestrova.",
  "desktop.uninstall.cancel": "Отмена",
  "desktop.uninstall.remove": "Удалить",
  "desktop.uninstall.working": "Удаление…",
  "desktop.uninstall.done": "Kestrova удалена.",
  "desktop.uninstall.cancelled": "Права администратора не были предоставлены. Ничего не удалено.",
  "desktop.uninstall.notInstalled": "Эта копия Kestrova не установлена, удалять нечего.",
  "desktop.uninstall.failed": "Не удалось полностью удалить Kestrova. Подробности — в журнале.",
};

const uk: Table = {
  "desktop.setup.unavailable": "Не вдалося запустити встановлення. Закрийте це вікно та спробуйте ще раз.",
  "desktop.setup.close": "Закрити",
  "desktop.install.title": "Встановити Kestrova на цей комп'ютер",
  "desktop.install.body": "Kestrova запущено із завантаженого файлу. Після встановлення вона залишиться на цьому комп'ютері:",
  "desktop.install.what.startMenu": "Вона з'явиться в меню застосунків і видаляється, як будь-яка встановлена програма.",
  "desktop.install.what.firewall": "Для всіх користувачів комп'ютера налаштовується системна служба, щоб запити пароля могли показуватися тому, хто вам допомагає.",
  "desktop.install.what.updates": "Вона оновлюється сама за допомогою підписаних оновлень.",
  "desktop.install.desktopShortcut": "Створити ярлик на робочому столі",
  "desktop.install.autostart": "Запускати Kestrova під час входу",
  "desktop.install.uac": "Система один раз попросить пароль адміністратора.",
  "desktop.install.install": "Встановити",
  "desktop.install.working": "Встановлення…",
  "desktop.install.done": "Kestrova встановлено. Встановлена програма зараз запускається.",
  "desktop.install.cancelled": "Права адміністратора не надано. Можна встановити Kestrova лише для вашого облікового запису; системна служба тоді не встановлюється.",
  "desktop.install.userOnly": "Встановити лише для мене",
  "desktop.install.busy": "Спершу завершіть поточний сеанс, потім встановіть.",
  "desktop.install.failed": "Не вдалося встановити Kestrova. Подробиці — в журналі.",
  "desktop.install.notNow": "Не зараз",
  "desktop.uninstall.title": "Видалити Kestrova",
  "desktop.uninstall.body": "Буде видалено програму, її ярлики, системну службу та запуск під час входу. Закрийте Kestrova, перш ніж продовжити.",
  "desktop.uninstall.keepData": "Зберегти ID, налаштування та журнали цього комп'ютера",
  "desktop.uninstall.deleteHint": "Без них комп'ютер отримає новий ID під час наступного встановлення Kestrova.",
  "desktop.uninstall.cancel": "Скасувати",
  "desktop.uninstall.remove": "Видалити",
  "desktop.uninstall.working": "Видалення…",
  "desktop.uninstall.done": "Kestrova видалено.",
  "desktop.uninstall.cancelled": "Права адміністратора не надано. Нічого не видалено.",
  "desktop.uninstall.notInstalled": "Ця копія Kestrova не встановлена, видаляти нічого.",
  "desktop.uninstall.failed": "Не вдалося повністю видалити Kestrova. Подробиці — в журналі.",
};

const tr: Table = {
  "desktop.setup.unavailable": "Kurulum başlatılamadı. Bu pencereyi kapatıp yeniden deneyin.",
  "desktop.setup.close": "Kapat",
  "desktop.install.title": "Kestrova'yı bu bilgisayara kur",
  "desktop.install.body": "Kestrova indirilmiş bir dosyadan çalışıyor. Kurulum onu bu bilgisayarda tutar:",
  "desktop.install.what.startMenu": "Uygulamalar menüsünde görünür ve her kurulu program gibi kaldırılabilir.",
  "desktop.install.what.firewall": "Bu bilgisayarın tüm kullanıcıları için bir sistem hizmeti kurulur; böylece parola istemleri size yardım eden kişiye gösterilebilir.",
  "desktop.install.what.updates": "İmzalı güncellemelerle kendini güncel tutar.",
  "desktop.install.desktopShortcut": "Masaüstü kısayolu ekle",
  "desktop.install.autostart": "Oturum açtığımda Kestrova'yı başlat",
  "desktop.install.uac": "Sisteminiz bir kez yönetici parolası ister.",
  "desktop.install.install": "Kur",
  "desktop.install.working": "Kuruluyor…",
  "desktop.install.done": "Kestrova kuruldu. Kurulan program şimdi başlıyor.",
  "desktop.install.cancelled": "Yönetici izni verilmedi. Kestrova'yı yalnızca kendi hesabınız için kurabilirsiniz; sistem hizmeti bu durumda kurulmaz.",
  "desktop.install.userOnly": "Yalnızca benim için kur",
  "desktop.install.busy": "Önce geçerli oturumu bitirin, sonra kurun.",
  "desktop.install.failed": "Kestrova kurulamadı. Ayrıntılar günlükte.",
  "desktop.install.notNow": "Şimdi değil",
  "desktop.uninstall.title": "Kestrova'yı kaldır",
  "desktop.uninstall.body": "Program, kısayolları, sistem hizmeti ve oturum açılışında başlatma kaldırılacak. Devam etmeden önce Kestrova'yı kapatın.",
  "desktop.uninstall.keepData": "Bu bilgisayarın kimliğini, ayarlarını ve günlüklerini koru",
  "desktop.uninstall.deleteHint": "Bunlar olmadan bu bilgisayar, Kestrova bir sonraki kurulduğunda yeni bir kimlik alır.",
  "desktop.uninstall.cancel": "İptal",
  "desktop.uninstall.remove": "Kaldır",
  "desktop.uninstall.working": "Kaldırılıyor…",
  "desktop.uninstall.done": "Kestrova kaldırıldı.",
  "desktop.uninstall.cancelled": "Yönetici izni verilmedi. Hiçbir şey kaldırılmadı.",
  "desktop.uninstall.notInstalled": "Bu Kestrova kopyası kurulu bir kopya değil; kaldırılacak bir şey yok.",
  "desktop.uninstall.failed": "Kestrova tamamen kaldırılamadı. Ayrıntılar günlükte.",
};

const bg: Table = {
  "desktop.setup.unavailable": "Инсталирането не можа да започне. Затворете този прозорец и опитайте отново.",
  "desktop.setup.close": "Затвори",
  "desktop.install.title": "Инсталиране на Kestrova на този компютър",
  "desktop.install.body": "Kestrova работи от изтеглен файл. Инсталирането я запазва на този компютър:",
  "desktop.install.what.startMenu": "Тя се появява в менюто с приложения и се премахва като всяка инсталирана програма.",
  "desktop.install.what.firewall": "За всички потребители на компютъра се настройва системна услуга, така че заявките за парола да могат да се показват на човека, който ви помага.",
  "desktop.install.what.updates": "Тя се поддържа актуална с подписани актуализации.",
  "desktop.install.desktopShortcut": "Добавяне на пряк път на работния плот",
  "desktop.install.autostart": "Стартиране на Kestrova при влизане",
  "desktop.install.uac": "Системата ще поиска веднъж парола на администратор.",
  "desktop.install.install": "Инсталиране",
  "desktop.install.working": "Инсталиране…",
  "desktop.install.done": "Kestrova е инсталирана. Инсталираната програма се стартира сега.",
  "desktop.install.cancelled": "Не беше дадено разрешение на администратор. Можете да инсталирате Kestrova само за своя акаунт; тогава системната услуга не се инсталира.",
  "desktop.install.userOnly": "Инсталиране само за мен",
  "desktop.install.busy": "Първо завършете текущата сесия, после инсталирайте.",
  "desktop.install.failed": "Kestrova не можа да бъде инсталирана. Подробностите са в дневника.",
  "desktop.install.notNow": "Не сега",
  "desktop.uninstall.title": "Премахване на Kestrova",
  "desktop.uninstall.body": "Програмата, преките ѝ пътища, системната услуга и стартирането при влизане ще бъдат премахнати. Затворете Kestrova, преди да продължите.",
  "desktop.uninstall.keepData": "Запазване на ID, настройките и дневниците на този компютър",
  "desktop.uninstall.deleteHint": "Без тях този компютър ще получи нов ID при следващото инсталиране на Kestrova.",
  "desktop.uninstall.cancel": "Отказ",
  "desktop.uninstall.remove": "Премахване",
  "desktop.uninstall.working": "Премахване…",
  "desktop.uninstall.done": "Kestrova е премахната.",
  "desktop.uninstall.cancelled": "Не беше дадено разрешение на администратор. Нищо не е премахнато.",
  "desktop.uninstall.notInstalled": "Това копие на Kestrova не е инсталирано; няма какво да се премахне.",
  "desktop.uninstall.failed": "Kestrova не можа да бъде премахната напълно. Подробностите са в дневника.",
};

const ja: Table = {
  "desktop.setup.unavailable": "セットアップを開始できませんでした。このウィンドウを閉じて、もう一度お試しください。",
  "desktop.setup.close": "閉じる",
  "desktop.install.title": "このコンピューターに Kestrova をインストール",
  "desktop.install.body": "Kestrova はダウンロードしたファイルから実行されています。インストールすると、このコンピューターに残ります:",
  "desktop.install.what.startMenu": "アプリケーションメニューに表示され、他のインストール済みプログラムと同様に削除できます。",
  "desktop.install.what.firewall": "このコンピューターのすべてのユーザー向けにシステムサービスが設定され、パスワードの確認画面をサポート担当者に表示できるようになります。",
  "desktop.install.what.updates": "署名付きの更新で最新の状態に保たれます。",
  "desktop.install.desktopShortcut": "デスクトップにショートカットを作成",
  "desktop.install.autostart": "サインイン時に Kestrova を起動",
  "desktop.install.uac": "システムが一度だけ管理者パスワードを求めます。",
  "desktop.install.install": "インストール",
  "desktop.install.working": "インストールしています…",
  "desktop.install.done": "Kestrova がインストールされました。インストールされたプログラムを起動しています。",
  "desktop.install.cancelled": "管理者の許可が得られませんでした。自分のアカウントだけに Kestrova をインストールできます。その場合、システムサービスは含まれません。",
  "desktop.install.userOnly": "自分だけにインストール",
  "desktop.install.busy": "現在のセッションを終了してからインストールしてください。",
  "desktop.install.failed": "Kestrova をインストールできませんでした。詳細はログにあります。",
  "desktop.install.notNow": "後で",
  "desktop.uninstall.title": "Kestrova を削除",
  "desktop.uninstall.body": "プログラム、ショートカット、システムサービス、サインイン時の起動が削除されます。続行する前に Kestrova を終了してください。",
  "desktop.uninstall.keepData": "このコンピューターの ID、設定、ログを残す",
  "desktop.uninstall.deleteHint": "残さない場合、次回 Kestrova をインストールしたときにこのコンピューターには新しい ID が付きます。",
  "desktop.uninstall.cancel": "キャンセル",
  "desktop.uninstall.remove": "削除",
  "desktop.uninstall.working": "削除しています…",
  "desktop.uninstall.done": "Kestrova を削除しました。",
  "desktop.uninstall.cancelled": "管理者の許可が得られませんでした。何も削除されていません。",
  "desktop.uninstall.notInstalled": "この Kestrova はインストールされたものではないため、削除するものはありません。",
  "desktop.uninstall.failed": "Kestrova を完全には削除できませんでした。詳細はログにあります。",
};

const zh: Table = {
  "desktop.setup.unavailable": "无法启动安装。请关闭此窗口后重试。",
  "desktop.setup.close": "关闭",
  "desktop.install.title": "在这台计算机上安装 Kestrova",
  "desktop.install.body": "Kestrova 正从下载的文件运行。安装后它会保留在这台计算机上：",
  "desktop.install.what.startMenu": "它会出现在应用程序菜单中，并可像其他已安装程序一样删除。",
  "desktop.install.what.firewall": "将为这台计算机的所有用户设置一项系统服务，以便把密码提示显示给帮助您的人。",
  "desktop.install.what.updates": "它会通过已签名的更新保持最新。",
  "desktop.install.desktopShortcut": "添加桌面快捷方式",
  "desktop.install.autostart": "登录时启动 Kestrova",
  "desktop.install.uac": "系统会询问一次管理员密码。",
  "desktop.install.install": "安装",
  "desktop.install.working": "正在安装…",
  "desktop.install.done": "Kestrova 已安装。已安装的程序正在启动。",
  "desktop.install.cancelled": "未获得管理员许可。您可以只为自己的账户安装 Kestrova；这样不会包含系统服务。",
  "desktop.install.userOnly": "仅为我安装",
  "desktop.install.busy": "请先结束当前会话，然后再安装。",
  "desktop.install.failed": "无法安装 Kestrova。详细信息见日志。",
  "desktop.install.notNow": "以后再说",
  "desktop.uninstall.title": "删除 Kestrova",
  "desktop.uninstall.body": "将删除程序、其快捷方式、系统服务以及登录时启动。继续之前请关闭 Kestrova。",
  "desktop.uninstall.keepData": "保留这台计算机的 ID、设置和日志",
  "desktop.uninstall.deleteHint": "不保留的话，下次安装 Kestrova 时这台计算机会获得新的 ID。",
  "desktop.uninstall.cancel": "取消",
  "desktop.uninstall.remove": "删除",
  "desktop.uninstall.working": "正在删除…",
  "desktop.uninstall.done": "Kestrova 已删除。",
  "desktop.uninstall.cancelled": "未获得管理员许可。没有删除任何内容。",
  "desktop.uninstall.notInstalled": "此 Kestrova 副本不是已安装的副本，没有可删除的内容。",
  "desktop.uninstall.failed": "无法完全删除 Kestrova。详细信息见日志。",
};

const he: Table = {
  "desktop.setup.unavailable": "לא ניתן היה להפעיל את ההתקנה. יש לסגור חלון זה ולנסות שוב.",
  "desktop.setup.close": "סגירה",
  "desktop.install.title": "התקנת Kestrova במחשב זה",
  "desktop.install.body": "Kestrova פועלת מקובץ שהורד. התקנה שומרת אותה במחשב זה:",
  "desktop.install.what.startMenu": "היא מופיעה בתפריט היישומים וניתן להסיר אותה כמו כל תוכנה מותקנת.",
  "desktop.install.what.firewall": "מוגדר שירות מערכת לכל המשתמשים במחשב, כדי שבקשות סיסמה יוכלו להיות מוצגות לאדם שעוזר לך.",
  "desktop.install.what.updates": "היא מתעדכנת בעצמה בעדכונים חתומים.",
  "desktop.install.desktopShortcut": "הוספת קיצור דרך בשולחן העבודה",
  "desktop.install.autostart": "הפעלת Kestrova בכניסה למערכת",
  "desktop.install.uac": "המערכת תבקש פעם אחת סיסמת מנהל.",
  "desktop.install.install": "התקנה",
  "desktop.install.working": "מתקין…",
  "desktop.install.done": "Kestrova הותקנה. התוכנה המותקנת מופעלת כעת.",
  "desktop.install.cancelled": "לא ניתנה הרשאת מנהל. אפשר להתקין את Kestrova לחשבון שלך בלבד; במקרה זה שירות המערכת לא נכלל.",
  "desktop.install.userOnly": "התקנה עבורי בלבד",
  "desktop.install.busy": "יש לסיים קודם את ההפעלה הנוכחית ואז להתקין.",
  "desktop.install.failed": "לא ניתן היה להתקין את Kestrova. הפרטים ביומן.",
  "desktop.install.notNow": "לא עכשיו",
  "desktop.uninstall.title": "הסרת Kestrova",
  "desktop.uninstall.body": "התוכנה, קיצורי הדרך שלה, שירות המערכת וההפעלה בכניסה יוסרו. יש לסגור את Kestrova לפני שממשיכים.",
  "desktop.uninstall.keepData": "שמירת המזהה, ההגדרות והיומנים של מחשב זה",
  "desktop.uninstall.deleteHint": "בלעדיהם המחשב יקבל מזהה חדש בפעם הבאה ש-Kestrova תותקן.",
  "desktop.uninstall.cancel": "ביטול",
  "desktop.uninstall.remove": "הסרה",
  "desktop.uninstall.working": "מסיר…",
  "desktop.uninstall.done": "Kestrova הוסרה.",
  "desktop.uninstall.cancelled": "לא ניתנה הרשאת מנהל. דבר לא הוסר.",
  "desktop.uninstall.notInstalled": "עותק זה של Kestrova אינו מותקן, כך שאין מה להסיר.",
  "desktop.uninstall.failed": "לא ניתן היה להסיר את Kestrova לגמרי. הפרטים ביומן.",
};

const tables: Readonly<Record<string, Table>> = { en, de, es, ru, uk, tr, bg, ja, zh, he };

/** The languages the views speak. */
export const LANGUAGES: readonly string[] = Object.keys(tables);

/** Whether a language is written right to left. */
export function rightToLeft(language: string): boolean {
  return primaryLanguage(language) === "he";
}

/** Every key the views use, in English. */
export const ENGLISH: Table = en;

/** The primary subtag of a language tag in lower case ("de-AT" and "de_AT" give "de"). */
export function primaryLanguage(tag: string): string {
  return tag.split(/[-_]/)[0]?.toLowerCase() ?? "";
}

/** The texts of a language; an unknown or empty one gives English. */
export function textsFor(language: string): Texts {
  const table = tables[primaryLanguage(language)] ?? en;
  return (key) => table[key] ?? en[key] ?? key;
}
