<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru" sourcelanguage="en">
<context>
    <name>SimilarKeys</name>
    <message>
        <source>(the base has changed since the run)</source>
        <translation>(база изменилась после запуска)</translation>
    </message>
    <message>
        <source>line %1 of &apos;%2&apos;</source>
        <translation>строка %1 из «%2»</translation>
    </message>
    <message>
        <source>%1 is similar to %2: %3</source>
        <translation>%1; похожая: %2; %3</translation>
    </message>
    <message>
        <source>similar to %1: %2</source>
        <translation>похожая — %1: %2</translation>
    </message>
    <message>
        <source>Line</source>
        <translation>Строка</translation>
    </message>
    <message>
        <source>Similar to</source>
        <translation>Похожая</translation>
    </message>
    <message>
        <source>Edits</source>
        <translation>Правки</translation>
    </message>
    <message numerus="yes">
        <source>%n edits</source>
        <translation>
            <numerusform>%n правка</numerusform>
            <numerusform>%n правки</numerusform>
            <numerusform>%n правок</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Tforma</name>
    <message>
        <source>Virudi Editor</source>
        <translation>Virudi Editor</translation>
    </message>
    <message>
        <source>Base file</source>
        <translation>Файл базы</translation>
    </message>
    <message>
        <source>&amp;Load file</source>
        <translation>&amp;Открыть</translation>
    </message>
    <message>
        <source>&amp;Start</source>
        <translation>&amp;Пуск</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Состояние</translation>
    </message>
    <message>
        <source>Removed lines</source>
        <translation>Удалённые строки</translation>
    </message>
    <message>
        <source>Reading the base</source>
        <translation>Чтение базы</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Отмена</translation>
    </message>
    <message>
        <source>&amp;Encoding</source>
        <translation>&amp;Кодировка</translation>
    </message>
    <message>
        <source>Key &amp;ends at</source>
        <translation>Ключ &amp;кончается на</translation>
    </message>
    <message>
        <source>Ke&amp;ys</source>
        <translation>Кл&amp;ючи</translation>
    </message>
    <message>
        <source>&amp;Known bases</source>
        <translation>&amp;Известные базы</translation>
    </message>
    <message>
        <source>Se&amp;ttings</source>
        <translation>&amp;Настройки</translation>
    </message>
    <message>
        <source>&amp;Automatic (UTF-8 or Windows-1251)</source>
        <translation>&amp;Автоматически (UTF-8 или Windows-1251)</translation>
    </message>
    <message>
        <source>&amp;UTF-8</source>
        <translation>&amp;UTF-8</translation>
    </message>
    <message>
        <source>&amp;Windows-1251</source>
        <translation>&amp;Windows-1251</translation>
    </message>
    <message>
        <source>&amp;Loose keys</source>
        <translation>&amp;Нестрогие ключи</translation>
    </message>
    <message>
        <source>Compare keys loosely: ё as е, punctuation and spaces ignored</source>
        <translation>Сравнивать ключи нестрого: ё как е, без знаков препинания и пробелов</translation>
    </message>
    <message>
        <source>&amp;| (bar)</source>
        <translation>&amp;| (черта)</translation>
    </message>
    <message>
        <source>&amp;Tab</source>
        <translation>&amp;Табуляция</translation>
    </message>
    <message>
        <source>&amp;; (semicolon)</source>
        <translation>&amp;; (точка с запятой)</translation>
    </message>
    <message>
        <source>&amp;Other...</source>
        <translation>&amp;Другой...</translation>
    </message>
    <message>
        <source>Keep the &amp;first line of each key</source>
        <translation>Оставлять &amp;первую строку каждого ключа</translation>
    </message>
    <message>
        <source>Keep the la&amp;st line of each key</source>
        <translation>Оставлять п&amp;оследнюю строку каждого ключа</translation>
    </message>
    <message>
        <source>Each key&apos;s last line is kept, at its place; its keys must fit in the memory (Settings)</source>
        <translation>Остаётся последняя строка каждого ключа, на своём месте; ключи должны поместиться в памяти (Настройки)</translation>
    </message>
    <message>
        <source>&amp;Check against...</source>
        <translation>&amp;Сверить с...</translation>
    </message>
    <message>
        <source>Check against &amp;nothing</source>
        <translation>&amp;Ни с чем не сверять</translation>
    </message>
    <message>
        <source>Find &amp;similar keys</source>
        <translation>Искать &amp;похожие ключи</translation>
    </message>
    <message>
        <source>After a run, list each kept line whose key is a typo from an earlier kept line&apos;s</source>
        <translation>После запуска показать каждую оставленную строку, чей ключ на опечатку отличается от ключа более ранней</translation>
    </message>
    <message>
        <source>&amp;Memory and temporary folder...</source>
        <translation>&amp;Память и временная папка...</translation>
    </message>
    <message>
        <source>&amp;About</source>
        <translation>&amp;О программе</translation>
    </message>
    <message>
        <source>Lists</source>
        <translation>Списки</translation>
    </message>
    <message>
        <source>&amp;Removed lines</source>
        <translation>&amp;Удалённые строки</translation>
    </message>
    <message>
        <source>Si&amp;milar keys</source>
        <translation>По&amp;хожие ключи</translation>
    </message>
    <message>
        <source>a double quote in the box is not closed</source>
        <translation>в поле не закрыта двойная кавычка</translation>
    </message>
    <message>
        <source>the box holds text outside the double quotes: &apos;%1&apos;</source>
        <translation>в поле есть текст вне двойных кавычек: «%1»</translation>
    </message>
    <message>
        <source>&amp;Check against... (%1)</source>
        <translation>&amp;Сверить с... (%1)</translation>
    </message>
    <message numerus="yes">
        <source>%n bases</source>
        <translation>
            <numerusform>%n база</numerusform>
            <numerusform>%n базы</numerusform>
            <numerusform>%n баз</numerusform>
        </translation>
    </message>
    <message>
        <source>Check against</source>
        <translation>Сверить с</translation>
    </message>
    <message>
        <source>Key ends at</source>
        <translation>Ключ кончается на</translation>
    </message>
    <message>
        <source>The character keys end with (one that is not a letter or a digit, or tab):</source>
        <translation>Символ, которым кончаются ключи (не буква и не цифра, или tab):</translation>
    </message>
    <message>
        <source>Error.</source>
        <translation>Ошибка.</translation>
    </message>
    <message>
        <source>&amp;Other (%1)...</source>
        <translation>&amp;Другой (%1)...</translation>
    </message>
    <message>
        <source>File is missing.</source>
        <translation>Файл не найден.</translation>
    </message>
    <message>
        <source>  (checked against %1)</source>
        <translation>  (сверено с %1)</translation>
    </message>
    <message numerus="yes">
        <source>  (%n similar removed)</source>
        <translation>
            <numerusform>  (удалена %n похожая)</numerusform>
            <numerusform>  (удалены %n похожие)</numerusform>
            <numerusform>  (удалено %n похожих)</numerusform>
        </translation>
    </message>
    <message>
        <source>Keys to disk</source>
        <translation>Ключи на диск</translation>
    </message>
    <message>
        <source>Partition %1 of %2</source>
        <translation>Часть %1 из %2</translation>
    </message>
    <message>
        <source>Writing</source>
        <translation>Запись</translation>
    </message>
    <message>
        <source>%1: %p%</source>
        <translation>%1: %p%</translation>
    </message>
    <message>
        <source>the list could not take every removed line: out of memory</source>
        <translation>в список поместились не все удалённые строки: не хватило памяти</translation>
    </message>
    <message>
        <source>%1; the new base is written all the same</source>
        <translation>%1; новая база всё равно записана</translation>
    </message>
    <message>
        <source>Si&amp;milar keys (%1)</source>
        <translation>По&amp;хожие ключи (%1)</translation>
    </message>
    <message>
        <source>New base in file %1</source>
        <translation>Новая база в файле %1</translation>
    </message>
    <message>
        <source>New bases in files %1</source>
        <translation>Новые базы в файлах %1</translation>
    </message>
    <message>
        <source>Tab-separated (*.tsv)</source>
        <translation>С табуляцией (*.tsv)</translation>
    </message>
    <message>
        <source>All files (*)</source>
        <translation>Все файлы (*)</translation>
    </message>
    <message>
        <source>Save counts as</source>
        <translation>Сохранить подсчёт как</translation>
    </message>
    <message>
        <source>Counting the lines of each key...</source>
        <translation>Подсчёт строк каждого ключа...</translation>
    </message>
    <message>
        <source>Counts in file %1</source>
        <translation>Подсчёт в файле %1</translation>
    </message>
    <message>
        <source>Save similar as</source>
        <translation>Сохранить похожие как</translation>
    </message>
    <message>
        <source>Stopped after %1 lines: %2.</source>
        <translation>Остановлено, обработано строк: %1: %2.</translation>
    </message>
    <message>
        <source>A build is running. Stop it and close?</source>
        <translation>Идёт обработка. Остановить её и закрыть окно?</translation>
    </message>
    <message>
        <source>%1 will hold whole lines only.</source>
        <translation>В %1 будут только целые строки.</translation>
    </message>
    <message>
        <source>Virudi Editor
Version %1

Removes duplicate records from a base.
Made by Devizud.</source>
        <translation>Virudi Editor
Версия %1

Удаляет повторяющиеся записи из базы.
Автор: Devizud.</translation>
    </message>
</context>
<context>
    <name>virudi</name>
    <message>
        <source>Show &amp;Details...</source>
        <translation>&amp;Подробнее...</translation>
    </message>
    <message>
        <source>Hide &amp;Details...</source>
        <translation>&amp;Скрыть подробности...</translation>
    </message>
    <message>
        <source>Error.</source>
        <translation>Ошибка.</translation>
    </message>
    <message>
        <source>cannot write &apos;%1&apos;: %2</source>
        <translation>не удалось записать «%1»: %2</translation>
    </message>
    <message>
        <source>Save why rows as</source>
        <translation>Сохранить строки why как</translation>
    </message>
    <message>
        <source>Save list as</source>
        <translation>Сохранить список как</translation>
    </message>
    <message>
        <source>Tab-separated (*.tsv)</source>
        <translation>С табуляцией (*.tsv)</translation>
    </message>
    <message>
        <source>Text (*.txt)</source>
        <translation>Текст (*.txt)</translation>
    </message>
    <message>
        <source>All files (*)</source>
        <translation>Все файлы (*)</translation>
    </message>
    <message numerus="yes">
        <source>%n lines</source>
        <translation>
            <numerusform>%n строка</numerusform>
            <numerusform>%n строки</numerusform>
            <numerusform>%n строк</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>virudi::ui::MemoryDialog</name>
    <message>
        <source>Memory and temporary folder</source>
        <translation>Память и временная папка</translation>
    </message>
    <message>
        <source>automatic: %1 now</source>
        <translation>автоматически: сейчас %1</translation>
    </message>
    <message>
        <source>automatic: no bound</source>
        <translation>автоматически: без предела</translation>
    </message>
    <message>
        <source>Empty for the system&apos;s temporary folder</source>
        <translation>Пусто — временная папка системы</translation>
    </message>
    <message>
        <source>Past this memory, the keys go to files in the temporary folder and each base is read a second time: slower, with the same new base. The list of removed lines is not counted in it.</source>
        <translation>Сверх этой памяти ключи уходят в файлы во временной папке, а каждая база читается второй раз: медленнее, с той же новой базой. Список удалённых строк сюда не входит.</translation>
    </message>
    <message>
        <source>&amp;Browse...</source>
        <translation>&amp;Обзор...</translation>
    </message>
    <message>
        <source>Choose the temporary folder</source>
        <translation>Выбрать временную папку</translation>
    </message>
    <message>
        <source>&amp;Memory for the keys:</source>
        <translation>&amp;Память для ключей:</translation>
    </message>
    <message>
        <source>&amp;Temporary folder:</source>
        <translation>&amp;Временная папка:</translation>
    </message>
    <message>
        <source>Temporary folder</source>
        <translation>Временная папка</translation>
    </message>
    <message>
        <source>&apos;%1&apos; is not a folder</source>
        <translation>«%1» — не папка</translation>
    </message>
</context>
<context>
    <name>virudi::ui::RemovedLinesView</name>
    <message>
        <source>Line %1 of &apos;%2&apos; was similar to line %3 of &apos;%4&apos;</source>
        <translation>Строка %1 из «%2» похожа на строку %3 из «%4»</translation>
    </message>
    <message>
        <source>Line %1 of &apos;%2&apos; matched line %3 of &apos;%4&apos;</source>
        <translation>Строка %1 из «%2» совпала со строкой %3 из «%4»</translation>
    </message>
    <message>
        <source>%1 (the base has changed since the run).</source>
        <translation>%1 (база изменилась после запуска).</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Копировать</translation>
    </message>
    <message>
        <source>Select &amp;All</source>
        <translation>Выделить &amp;всё</translation>
    </message>
    <message>
        <source>C&amp;lear list</source>
        <translation>О&amp;чистить список</translation>
    </message>
    <message>
        <source>&amp;Save list as...</source>
        <translation>&amp;Сохранить список как...</translation>
    </message>
    <message>
        <source>Copy &amp;why rows</source>
        <translation>Копировать строки &amp;why</translation>
    </message>
    <message>
        <source>Save w&amp;hy rows as...</source>
        <translation>Сохранить строки w&amp;hy как...</translation>
    </message>
    <message>
        <source>Save c&amp;ounts as...</source>
        <translation>Сохранить п&amp;одсчёт как...</translation>
    </message>
</context>
<context>
    <name>virudi::ui::SimilarKeysView</name>
    <message>
        <source>Similar keys</source>
        <translation>Похожие ключи</translation>
    </message>
    <message>
        <source>&amp;Remove from the new base</source>
        <translation>&amp;Убрать из новой базы</translation>
    </message>
    <message>
        <source>Save &amp;similar as...</source>
        <translation>Сохранить &amp;похожие как...</translation>
    </message>
</context>
</TS>
