<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="uk" sourcelanguage="en">
<context>
    <name>SimilarKeys</name>
    <message>
        <source>(the base has changed since the run)</source>
        <translation>(база змінилася після запуску)</translation>
    </message>
    <message>
        <source>line %1 of &apos;%2&apos;</source>
        <translation>рядок %1 з «%2»</translation>
    </message>
    <message>
        <source>%1 is similar to %2: %3</source>
        <translation>%1; схожий: %2; %3</translation>
    </message>
    <message>
        <source>similar to %1: %2</source>
        <translation>схожий — %1: %2</translation>
    </message>
    <message>
        <source>Line</source>
        <translation>Рядок</translation>
    </message>
    <message>
        <source>Similar to</source>
        <translation>Схожий</translation>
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
        <translation>Файл бази</translation>
    </message>
    <message>
        <source>&amp;Load file</source>
        <translation>&amp;Відкрити</translation>
    </message>
    <message>
        <source>&amp;Start</source>
        <translation>&amp;Пуск</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Стан</translation>
    </message>
    <message>
        <source>Removed lines</source>
        <translation>Вилучені рядки</translation>
    </message>
    <message>
        <source>Reading the base</source>
        <translation>Читання бази</translation>
    </message>
    <message>
        <source>&amp;Cancel</source>
        <translation>&amp;Скасувати</translation>
    </message>
    <message>
        <source>&amp;Encoding</source>
        <translation>&amp;Кодування</translation>
    </message>
    <message>
        <source>Key &amp;ends at</source>
        <translation>Ключ &amp;закінчується на</translation>
    </message>
    <message>
        <source>Ke&amp;ys</source>
        <translation>Кл&amp;ючі</translation>
    </message>
    <message>
        <source>&amp;Known bases</source>
        <translation>&amp;Відомі бази</translation>
    </message>
    <message>
        <source>Se&amp;ttings</source>
        <translation>&amp;Налаштування</translation>
    </message>
    <message>
        <source>&amp;Automatic (UTF-8 or Windows-1251)</source>
        <translation>&amp;Автоматично (UTF-8 або Windows-1251)</translation>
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
        <translation>&amp;Нестрогі ключі</translation>
    </message>
    <message>
        <source>Compare keys loosely: ё as е, punctuation and spaces ignored</source>
        <translation>Порівнювати ключі нестрого: ё як е, без розділових знаків і пропусків</translation>
    </message>
    <message>
        <source>&amp;| (bar)</source>
        <translation>&amp;| (риска)</translation>
    </message>
    <message>
        <source>&amp;Tab</source>
        <translation>&amp;Табуляція</translation>
    </message>
    <message>
        <source>&amp;; (semicolon)</source>
        <translation>&amp;; (крапка з комою)</translation>
    </message>
    <message>
        <source>&amp;Other...</source>
        <translation>&amp;Інший...</translation>
    </message>
    <message>
        <source>Keep the &amp;first line of each key</source>
        <translation>Залишати &amp;перший рядок кожного ключа</translation>
    </message>
    <message>
        <source>Keep the la&amp;st line of each key</source>
        <translation>Залишати о&amp;станній рядок кожного ключа</translation>
    </message>
    <message>
        <source>Each key&apos;s last line is kept, at its place; its keys must fit in the memory (Settings)</source>
        <translation>Залишається останній рядок кожного ключа, на своєму місці; ключі мають уміститися в пам’яті (Налаштування)</translation>
    </message>
    <message>
        <source>&amp;Check against...</source>
        <translation>&amp;Звірити з...</translation>
    </message>
    <message>
        <source>Check against &amp;nothing</source>
        <translation>&amp;Ні з чим не звіряти</translation>
    </message>
    <message>
        <source>Find &amp;similar keys</source>
        <translation>Шукати &amp;схожі ключі</translation>
    </message>
    <message>
        <source>After a run, list each kept line whose key is a typo from an earlier kept line&apos;s</source>
        <translation>Після запуску показати кожен залишений рядок, чий ключ на одруківку відрізняється від ключа попереднього</translation>
    </message>
    <message>
        <source>&amp;Memory and temporary folder...</source>
        <translation>&amp;Пам’ять і тимчасова тека...</translation>
    </message>
    <message>
        <source>&amp;About</source>
        <translation>&amp;Про програму</translation>
    </message>
    <message>
        <source>Lists</source>
        <translation>Списки</translation>
    </message>
    <message>
        <source>&amp;Removed lines</source>
        <translation>&amp;Вилучені рядки</translation>
    </message>
    <message>
        <source>Si&amp;milar keys</source>
        <translation>С&amp;хожі ключі</translation>
    </message>
    <message>
        <source>a double quote in the box is not closed</source>
        <translation>у полі не закрито подвійні лапки</translation>
    </message>
    <message>
        <source>the box holds text outside the double quotes: &apos;%1&apos;</source>
        <translation>у полі є текст поза подвійними лапками: «%1»</translation>
    </message>
    <message>
        <source>&amp;Check against... (%1)</source>
        <translation>&amp;Звірити з... (%1)</translation>
    </message>
    <message numerus="yes">
        <source>%n bases</source>
        <translation>
            <numerusform>%n база</numerusform>
            <numerusform>%n бази</numerusform>
            <numerusform>%n баз</numerusform>
        </translation>
    </message>
    <message>
        <source>Check against</source>
        <translation>Звірити з</translation>
    </message>
    <message>
        <source>Key ends at</source>
        <translation>Ключ закінчується на</translation>
    </message>
    <message>
        <source>The character keys end with (one that is not a letter or a digit, or tab):</source>
        <translation>Символ, яким закінчуються ключі (не літера й не цифра, або tab):</translation>
    </message>
    <message>
        <source>Error.</source>
        <translation>Помилка.</translation>
    </message>
    <message>
        <source>&amp;Other (%1)...</source>
        <translation>&amp;Інший (%1)...</translation>
    </message>
    <message>
        <source>File is missing.</source>
        <translation>Файл не знайдено.</translation>
    </message>
    <message>
        <source>  (checked against %1)</source>
        <translation>  (звірено з %1)</translation>
    </message>
    <message numerus="yes">
        <source>  (%n similar removed)</source>
        <translation>
            <numerusform>  (вилучено %n схожий)</numerusform>
            <numerusform>  (вилучено %n схожі)</numerusform>
            <numerusform>  (вилучено %n схожих)</numerusform>
        </translation>
    </message>
    <message>
        <source>Keys to disk</source>
        <translation>Ключі на диск</translation>
    </message>
    <message>
        <source>Partition %1 of %2</source>
        <translation>Частина %1 з %2</translation>
    </message>
    <message>
        <source>Writing</source>
        <translation>Запис</translation>
    </message>
    <message>
        <source>%1: %p%</source>
        <translation>%1: %p%</translation>
    </message>
    <message>
        <source>the list could not take every removed line: out of memory</source>
        <translation>до списку вмістилися не всі вилучені рядки: забракло пам’яті</translation>
    </message>
    <message>
        <source>%1; the new base is written all the same</source>
        <translation>%1; нову базу все одно записано</translation>
    </message>
    <message>
        <source>Si&amp;milar keys (%1)</source>
        <translation>С&amp;хожі ключі (%1)</translation>
    </message>
    <message>
        <source>New base in file %1</source>
        <translation>Нова база у файлі %1</translation>
    </message>
    <message>
        <source>New bases in files %1</source>
        <translation>Нові бази у файлах %1</translation>
    </message>
    <message>
        <source>Tab-separated (*.tsv)</source>
        <translation>З табуляцією (*.tsv)</translation>
    </message>
    <message>
        <source>All files (*)</source>
        <translation>Усі файли (*)</translation>
    </message>
    <message>
        <source>Save counts as</source>
        <translation>Зберегти підрахунок як</translation>
    </message>
    <message>
        <source>Counting the lines of each key...</source>
        <translation>Підрахунок рядків кожного ключа...</translation>
    </message>
    <message>
        <source>Counts in file %1</source>
        <translation>Підрахунок у файлі %1</translation>
    </message>
    <message>
        <source>Save similar as</source>
        <translation>Зберегти схожі як</translation>
    </message>
    <message>
        <source>Stopped after %1 lines: %2.</source>
        <translation>Зупинено, опрацьовано рядків: %1: %2.</translation>
    </message>
    <message>
        <source>A build is running. Stop it and close?</source>
        <translation>Триває обробка. Зупинити її та закрити вікно?</translation>
    </message>
    <message>
        <source>%1 will hold whole lines only.</source>
        <translation>У %1 будуть лише цілі рядки.</translation>
    </message>
    <message>
        <source>Virudi Editor
Version %1

Removes duplicate records from a base.
Made by Devizud.</source>
        <translation>Virudi Editor
Версія %1

Вилучає записи, що повторюються, з бази.
Автор: Devizud.</translation>
    </message>
</context>
<context>
    <name>virudi</name>
    <message>
        <source>Show &amp;Details...</source>
        <translation>&amp;Докладніше...</translation>
    </message>
    <message>
        <source>Hide &amp;Details...</source>
        <translation>&amp;Сховати подробиці...</translation>
    </message>
    <message>
        <source>Error.</source>
        <translation>Помилка.</translation>
    </message>
    <message>
        <source>cannot write &apos;%1&apos;: %2</source>
        <translation>не вдалося записати «%1»: %2</translation>
    </message>
    <message>
        <source>Save why rows as</source>
        <translation>Зберегти рядки why як</translation>
    </message>
    <message>
        <source>Save list as</source>
        <translation>Зберегти список як</translation>
    </message>
    <message>
        <source>Tab-separated (*.tsv)</source>
        <translation>З табуляцією (*.tsv)</translation>
    </message>
    <message>
        <source>Text (*.txt)</source>
        <translation>Текст (*.txt)</translation>
    </message>
    <message>
        <source>All files (*)</source>
        <translation>Усі файли (*)</translation>
    </message>
    <message numerus="yes">
        <source>%n lines</source>
        <translation>
            <numerusform>%n рядок</numerusform>
            <numerusform>%n рядки</numerusform>
            <numerusform>%n рядків</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>virudi::ui::MemoryDialog</name>
    <message>
        <source>Memory and temporary folder</source>
        <translation>Пам’ять і тимчасова тека</translation>
    </message>
    <message>
        <source>automatic: %1 now</source>
        <translation>автоматично: зараз %1</translation>
    </message>
    <message>
        <source>automatic: no bound</source>
        <translation>автоматично: без межі</translation>
    </message>
    <message>
        <source>Empty for the system&apos;s temporary folder</source>
        <translation>Порожньо — тимчасова тека системи</translation>
    </message>
    <message>
        <source>Past this memory, the keys go to files in the temporary folder and each base is read a second time: slower, with the same new base. The list of removed lines is not counted in it.</source>
        <translation>Понад цю пам’ять ключі йдуть у файли в тимчасовій теці, а кожна база читається вдруге: повільніше, з тією самою новою базою. Список вилучених рядків сюди не входить.</translation>
    </message>
    <message>
        <source>&amp;Browse...</source>
        <translation>&amp;Огляд...</translation>
    </message>
    <message>
        <source>Choose the temporary folder</source>
        <translation>Вибрати тимчасову теку</translation>
    </message>
    <message>
        <source>&amp;Memory for the keys:</source>
        <translation>&amp;Пам’ять для ключів:</translation>
    </message>
    <message>
        <source>&amp;Temporary folder:</source>
        <translation>&amp;Тимчасова тека:</translation>
    </message>
    <message>
        <source>Temporary folder</source>
        <translation>Тимчасова тека</translation>
    </message>
    <message>
        <source>&apos;%1&apos; is not a folder</source>
        <translation>«%1» — не тека</translation>
    </message>
</context>
<context>
    <name>virudi::ui::RemovedLinesView</name>
    <message>
        <source>Line %1 of &apos;%2&apos; was similar to line %3 of &apos;%4&apos;</source>
        <translation>Рядок %1 з «%2» схожий на рядок %3 з «%4»</translation>
    </message>
    <message>
        <source>Line %1 of &apos;%2&apos; matched line %3 of &apos;%4&apos;</source>
        <translation>Рядок %1 з «%2» збігся з рядком %3 з «%4»</translation>
    </message>
    <message>
        <source>%1 (the base has changed since the run).</source>
        <translation>%1 (база змінилася після запуску).</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>&amp;Копіювати</translation>
    </message>
    <message>
        <source>Select &amp;All</source>
        <translation>Виділити &amp;все</translation>
    </message>
    <message>
        <source>C&amp;lear list</source>
        <translation>О&amp;чистити список</translation>
    </message>
    <message>
        <source>&amp;Save list as...</source>
        <translation>&amp;Зберегти список як...</translation>
    </message>
    <message>
        <source>Copy &amp;why rows</source>
        <translation>Копіювати рядки &amp;why</translation>
    </message>
    <message>
        <source>Save w&amp;hy rows as...</source>
        <translation>Зберегти рядки w&amp;hy як...</translation>
    </message>
    <message>
        <source>Save c&amp;ounts as...</source>
        <translation>Зберегти п&amp;ідрахунок як...</translation>
    </message>
</context>
<context>
    <name>virudi::ui::SimilarKeysView</name>
    <message>
        <source>Similar keys</source>
        <translation>Схожі ключі</translation>
    </message>
    <message>
        <source>&amp;Remove from the new base</source>
        <translation>&amp;Прибрати з нової бази</translation>
    </message>
    <message>
        <source>Save &amp;similar as...</source>
        <translation>Зберегти &amp;схожі як...</translation>
    </message>
</context>
</TS>
